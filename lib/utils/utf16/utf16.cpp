/*
 * Converts between UTF-8 text and NUL-terminated UTF-16 units. Encode walks the bytes with
 * nextCodePoint and writes one unit for each code point below 0x10000 or a surrogate pair for one
 * above, then a closing NUL. Decode stops at the first NUL, joins high-low surrogate pairs and
 * writes each code point back as UTF-8. Invalid input never makes decoding fail: it becomes
 * U+FFFD.
 */
#include "lib/utils/utf16/utf16.h"

#include <cstdint>

#include "lib/base/strings.h"

namespace zelvo::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of `text` at `pos`, advancing `pos`; a byte that
// starts no valid sequence gives U+FFFD and is passed over alone.
char32_t nextCodePoint(std::string_view text, size_t& pos) {
  const Utf8Rune r = DecodeUtf8(text, pos);
  if (r.len == 0) {
    // Stepping one byte keeps the loop moving; the tests show a truncated two-byte sequence giving
    // two U+FFFD.
    ++pos;
    return kReplacement;
  }
  pos += r.len;
  return r.cp;
}

}  // namespace

const Error& ErrNulInText() {
  static const Error err("invalid argument");
  return err;
}

Result<std::u16string> Encode(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail(ErrNulInText());
  std::u16string out;
  // Each code point takes no more UTF-16 units than it takes UTF-8 bytes, so the size plus one for
  // the NUL is enough.
  out.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = nextCodePoint(text, pos);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // Example: 0x1F511 gives v = 0xF511, a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of
      // 0xDC00 + 0x111 = 0xDD11.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  out.push_back(u'\0');
  return out;
}

std::string Decode(std::u16string_view units) {
  if (const size_t nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // This reverses Encode's split: 0xD83D, 0xDD11 gives 0x10000 + (0x3D << 10) + 0x111 =
      // 0x1F511.
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::string DecodeTerminated(const char16_t* units) {
  if (units == nullptr) return {};
  return Decode(std::u16string_view(units));
}

}  // namespace zelvo::utf16
