#include "lib/utils/utf16/utf16.h"

#include <cstdint>

#include "lib/base/strings.h"

namespace zelvo::utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of `text` at `pos`, advancing `pos`; an invalid or
// truncated sequence, an overlong form or a surrogate consumes one byte and
// gives U+FFFD.
char32_t nextCodePoint(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}


}  // namespace

const Error& ErrNulInText() {
  static const Error err("invalid argument");
  return err;
}

Result<std::u16string> Encode(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail(ErrNulInText());
  std::u16string out;
  out.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = nextCodePoint(text, pos);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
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
