/*
 * Reads IPv4 dotted quads and IPv6 texts into network-order bytes, returning nothing for any text
 * outside the rules. ParseIPv6 hands a trailing dotted quad to ParseIPv4 for its last four bytes.
 */
#include <cstring>

#include "lib/base/strings.h"
#include "lib/utils/hostport/ip_internal.h"

namespace zelvo::hostport::internal {

// Each part is stored as it grows, and parts is counted at a part's first digit.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  int parts = 0;
  unsigned value = 0;
  bool sawDigit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // value is 0 after a digit only when that digit was 0, so "01" fails and "0" passes.
      if (sawDigit && value == 0) return std::nullopt;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
      if (!sawDigit) {
        if (++parts > 4) return std::nullopt;
        sawDigit = true;
      }
      out[parts - 1] = static_cast<uint8_t>(value);
    } else if (c == '.' && sawDigit) {
      if (parts == 4) return std::nullopt;
      value = 0;
      sawDigit = false;
    } else {
      return std::nullopt;
    }
  }
  // Also rejects "1.2.3.", whose last part is empty.
  if (parts < 4 || !sawDigit) return std::nullopt;
  return out;
}

// tp counts bytes written, gap records tp where "::" stood, and groupStart marks the current group
// for a trailing quad.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t tp = 0;
  std::optional<size_t> gap;  // where "::" stands
  size_t pos = 0;
  // A leading ':' must be "::". Starting at pos 1 makes its second ':' the empty group that sets
  // gap.
  if (!text.empty() && text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    pos = 1;
  }
  size_t groupStart = pos;
  unsigned value = 0;
  int digits = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    const int hex = HexDigitValue(c);
    if (hex >= 0) {
      if (++digits > 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(hex);
      continue;
    }
    if (c == ':') {
      groupStart = pos + 1;
      if (digits == 0) {
        // A second empty group fails, as in ":::" and "1::2::3".
        if (gap) return std::nullopt;
        gap = tp;
        continue;
      }
      if (pos + 1 == text.size()) return std::nullopt;  // a trailing single ':'
      if (tp + 2 > 16) return std::nullopt;
      out[tp++] = static_cast<uint8_t>(value >> 8);
      out[tp++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (c == '.' && tp + 4 <= 16) {
      auto v4 = ParseIPv4(text.substr(groupStart));
      if (!v4) return std::nullopt;
      std::memcpy(&out[tp], v4->data(), 4);
      tp += 4;
      digits = 0;
      break;
    }
    return std::nullopt;
  }
  if (digits > 0) {
    if (tp + 2 > 16) return std::nullopt;
    out[tp++] = static_cast<uint8_t>(value >> 8);
    out[tp++] = static_cast<uint8_t>(value);
  }
  // Bytes after gap move to the end and zeros fill between. "fe80::1" has tp 4 and gap 2, so bytes
  // 2..3 move to 14..15. A full 16 bytes leaves "::" nothing to stand for.
  if (gap) {
    if (tp == 16) return std::nullopt;
    const size_t n = tp - *gap;
    std::memmove(&out[16 - n], &out[*gap], n);
    std::memset(&out[*gap], 0, 16 - n - *gap);
    tp = 16;
  }
  if (tp != 16) return std::nullopt;
  return out;
}

}  // namespace zelvo::hostport::internal
