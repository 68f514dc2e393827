/*
 * Converts bytes to lower-case hex and back; FromHex reads digits in pairs, high nibble first, and
 * reports bad input only by an empty result.
 */
#include "tests/support/hex.h"

#include "lib/base/strings.h"

namespace zelvo::testing {

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // Example: 0x3c gives '3' from b >> 4 and 'c' from b & 0xf.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> FromHex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    const int d = HexDigitValue(c);
    if (d < 0) return {};
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // An odd digit count, as in "abc", leaves a half byte and fails.
  if (high >= 0) return {};
  return out;
}

}  // namespace zelvo::testing
