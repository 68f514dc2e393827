/*
 * Generate draws 32 random bytes and encodes them, URL-safe base64 without padding, as the
 * verifier. It then wipes the raw bytes and derives the challenge through challengeFromVerifier,
 * which hashes the verifier's characters with SHA-256 and encodes the digest the same way.
 */
#include "lib/pkce/pkce.h"

#include <cstring>

#include "lib/base/secure-wipe.h"
#include "lib/secsh/crypto/crypto.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/logging/logging.h"

namespace zelvo::pkce {
const Error& ErrUnsupportedChallengeMethod() {
  static const Error err("Unsupported code_challenge_method");
  return err;
}

// The method is compared exactly: "s256" or "S256 " fail like any other name.
Result<std::string> challengeFromVerifier(std::string_view method, std::string_view verifier) {
  if (method != "S256") {
    logging::Errorf("Unsupported code_challenge_method: %s", method);
    return Fail(ErrUnsupportedChallengeMethod());
  }
  const auto digest = secsh::crypto::Digest(
      secsh::crypto::Hash::kSha256, ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  return misc::RawURLEncoding.EncodeToString(digest);
}

std::pair<Pair, Status> Generate(std::string_view method) {
  uint8_t raw[32];
  if (auto st = secsh::crypto::RandomBytes(raw); !st) return {Pair{}, Fail("random source: " + st.error().Message())};
  Pair p;
  // 32 bytes give 43 characters: 256 bits at 6 bits per character, rounded up.
  p.verifier = misc::RawURLEncoding.EncodeToString(std::span<const uint8_t>(raw, sizeof raw));
  SecureWipe(raw);
  auto challenge = challengeFromVerifier(method, p.verifier);
  if (!challenge) return {std::move(p), Fail(challenge.error())};
  p.challenge = std::move(*challenge);
  return {std::move(p), Status{}};
}

}  // namespace zelvo::pkce
