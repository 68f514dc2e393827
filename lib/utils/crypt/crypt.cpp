/*
 * Error values are function-local statics, so each accessor returns the same object every time.
 * NewUuidV4 fills 16 bytes from the given source, then forces the version and variant bits. UUIDv4
 * formats the result, or logs the failure and passes it on.
 */
#include "lib/utils/crypt/crypt.h"

#include "lib/utils/logging/logging.h"

namespace zelvo::crypt {

const Error& ErrDistinguishedNameEmpty() {
  static const Error err("DistinguishedName is empty");
  return err;
}

const Error& ErrSourceIDEmpty() {
  static const Error err("SourceID is empty");
  return err;
}

Uuid Uuid::FromRandom(std::array<uint8_t, 16> random) {
  Uuid u;
  u.bytes_ = random;
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. Trace for 0xFF
  // bytes: byte 6 becomes 0x4F and byte 8 becomes 0xBF.
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0F) | 0x40);  // version 4
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3F) | 0x80);  // RFC variant
  return u;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

Result<Uuid> NewUuidV4(RandomFill fill) {
  std::array<uint8_t, 16> random{};
  if (Status s = fill(random); !s) return Fail(s.error());
  return Uuid::FromRandom(random);
}

Result<std::string> UUIDv4(RandomFill fill) {
  auto u = NewUuidV4(fill);
  if (!u) {
    logging::Errorf("ERROR: Failed to generate UUID!: %s", u.error());
    return Fail(u.error());
  }
  return u->String();
}

}  // namespace zelvo::crypt
