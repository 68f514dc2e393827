#pragma once
// Strict base64 in its four variants. Which one a value uses is fixed by the
// format it belongs to:
//   StdEncoding     standard alphabet with "=": user-supplied base64 (signer
//                   secret, TLS certificate data), Basic credentials toward
//                   the OAuth token endpoint, the CA list's certificates.
//   RawStdEncoding  standard alphabet, no "=": byte strings in the authorizer
//                   service's JSON, its Basic credentials, Bearer statements.
//   URLEncoding     URL-safe alphabet with "=".
//   RawURLEncoding  URL-safe alphabet, no "=": request paths, PKCE, OAuth state.
//
// Decoding is strict: the padded variants need exactly the right padding, the
// raw ones refuse any "=", characters outside the alphabet and non-zero
// trailing bits fail. Line ends ("\r", "\n") are skipped. The error names the
// byte position only. All functions are thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::misc {

class Base64Encoding {
 public:
  constexpr Base64Encoding(const char* alphabet, bool padded) : alphabet_(alphabet), padded_(padded) {}

  std::string EncodeToString(std::span<const uint8_t> data) const;
  std::string EncodeToString(std::string_view data) const;
  // Length of the encoding of n bytes.
  size_t EncodedLen(size_t n) const;

  // Fails with "illegal base64 data at input byte N".
  Result<std::vector<uint8_t>> DecodeString(std::string_view text) const;
  // The same, into a text (for decoded names and passwords).
  Result<std::string> DecodeToText(std::string_view text) const;

 private:
  template <typename Out>
  Status DecodeInto(std::string_view text, Out& out) const;
  const char* alphabet_;
  bool padded_;
};

extern const Base64Encoding StdEncoding;
extern const Base64Encoding RawStdEncoding;
extern const Base64Encoding URLEncoding;
extern const Base64Encoding RawURLEncoding;

}  // namespace zelvo::misc
