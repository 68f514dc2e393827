#pragma once
// Random UUIDs, which name the agents' ephemeral keys, and the package's
// error values.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/secsh/crypto/crypto.h"

namespace zelvo::crypt {

const Error& ErrDistinguishedNameEmpty();  // "DistinguishedName is empty"
const Error& ErrSourceIDEmpty();           // "SourceID is empty"

// Fills the buffer from a cryptographic random source.
using RandomFill = Status (*)(std::span<uint8_t> out);

// A version-4 (random) UUID of RFC 9562.
class Uuid {
 public:
  // Sets the version and variant bits on 16 random bytes.
  static Uuid FromRandom(std::array<uint8_t, 16> random);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // 36 characters: lower-case hex in groups of 8, 4, 4, 4 and 12 joined by "-".
  std::string String() const;

 private:
  std::array<uint8_t, 16> bytes_{};
};

Result<Uuid> NewUuidV4(RandomFill fill = secsh::crypto::RandomBytes);

// The text of a new random UUID. When the random source fails, logs
// "ERROR: Failed to generate UUID!: <cause>" and returns the cause.
Result<std::string> UUIDv4(RandomFill fill = secsh::crypto::RandomBytes);

}  // namespace zelvo::crypt
