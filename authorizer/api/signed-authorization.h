#pragma once
// The signed authorization statement: a small JSON record sent as a bearer
// credential to the authorizer service. Its HMAC-SHA256 covers a canonical
// serialisation of the field values, never the JSON text, so the JSON
// writer's choices do not reach the MAC.
//
// A plain value: copy it freely; it is not synchronised.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::api {

struct SignedAuthorization {
  int64_t UID = 0;       // "uid", always written
  uint64_t Created = 0;  // "created", always written: Unix time in milliseconds
  std::string Username;  // each text and the list: left out of the JSON when empty
  std::string UsernameSource;
  std::string UsernameSourceID;
  std::string Hostname;
  std::string TargetUsername;
  std::string TargetHostname;
  std::vector<std::string> Addresses;
  std::string SignerID;
  std::string Signature;  // the MAC in base64 without "="; not covered by the MAC
  std::string Token;
  std::string ServiceToken;

  // The bytes the MAC covers: the fields in byte order of their tags, each
  // written without name or separator.
  Result<Bytes> serialize() const;
  // HMAC-SHA256 keyed with `secret` over serialize().
  Result<Bytes> computeSignature(ByteView secret) const;
  // Sets Signature; on failure Signature stays as it was.
  Status Sign(ByteView secret);
  // Recomputes the MAC and compares it in constant time with Signature.
  Status Verify(ByteView secret) const;

  // The JSON object, present keys in field order.
  Result<std::string> ToJSON() const;
  static Result<SignedAuthorization> FromJSON(std::string_view text);
};

// One field as the canonical serialisation sees it: its whole tag text
// (option included) and its value.
struct SignElement {
  std::string_view Name;
  std::variant<const std::string*, const std::vector<std::string>*, int64_t, uint64_t> Val;
};

// Orders elements byte-wise by Name.
struct NameSorter {
  bool operator()(const SignElement& a, const SignElement& b) const { return a.Name < b.Name; }
};

// The statement's fields that the MAC covers, in canonical order.
std::vector<SignElement> SignElements(const SignedAuthorization& s);

// Current Unix time in milliseconds, the remainder dropped.
uint64_t NowMillis();

}  // namespace zelvo::api
