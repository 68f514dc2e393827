#include "lib/pkce/pkce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "lib/secsh/crypto/crypto.h"
#include "lib/utils/logging/logging.h"
#include "lib/utils/misc/base64.h"

namespace zelvo::pkce {
namespace {

Status FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("random source: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

const Error& ErrUnsupportedChallengeMethod() {
  static const Error err("Unsupported code_challenge_method");
  return err;
}

Result<std::string> challengeFromVerifier(std::string_view method, std::string_view verifier) {
  if (method != "S256") {
    logging::Errorf("Unsupported code_challenge_method: %s", method);
    return Fail(ErrUnsupportedChallengeMethod());
  }
  const auto digest = secsh::crypto::Digest(
      secsh::crypto::Hash::kSha256,
      secsh::crypto::ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  return misc::RawURLEncoding.EncodeToString(digest);
}

std::pair<Pair, Status> Generate(std::string_view method) {
  uint8_t raw[32];
  if (auto st = FillRandom(raw, sizeof raw); !st) return {Pair{}, st};
  Pair p;
  p.verifier = misc::RawURLEncoding.EncodeToString(std::span<const uint8_t>(raw, sizeof raw));
  explicit_bzero(raw, sizeof raw);
  auto challenge = challengeFromVerifier(method, p.verifier);
  if (!challenge) return {std::move(p), std::unexpected(challenge.error())};
  p.challenge = std::move(*challenge);
  return {std::move(p), Status{}};
}

}  // namespace zelvo::pkce
