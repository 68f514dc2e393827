#include "lib/base/escape.h"

#include "lib/base/code_ranges_internal.h"
#include "lib/base/strings.h"

namespace zelvo {
namespace {

// Characters that a terminal acts on instead of showing: the C0 controls
// other than line feed and tab, DEL, the C1 range, the bidirectional
// embeddings, overrides and isolates, and the line and paragraph separators.
bool drivesTerminal(char32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

// Format characters and fillers: nothing is drawn for them, so inside a
// field they would hide where it ends or what it holds.
bool invisible(char32_t cp) {
  static constexpr base_internal::CodeRange kInvisible[] = {
#include "lib/base/invisible_ranges.inc"
  };
  return base_internal::InRanges(kInvisible, cp);
}

bool breaksField(char32_t cp) { return cp == '\n' || cp == '\t' || drivesTerminal(cp) || invisible(cp); }

template <typename Escaped>
std::string escapeWith(std::string_view text, Escaped escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune r = DecodeUtf8(text, i);
    if (r.len != 0 && !escaped(r.cp)) {
      out.append(text.substr(i, r.len));
      i += r.len;
      continue;
    }
    const size_t len = r.len == 0 ? 1 : r.len;
    for (size_t k = 0; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string EscapeText(std::string_view text) { return escapeWith(text, drivesTerminal); }

std::string EscapeField(std::string_view text) { return escapeWith(text, breaksField); }

std::string EscapeLine(std::string_view text) {
  const bool ended = text.ends_with('\n');
  if (ended) text.remove_suffix(1);
  std::string out = escapeWith(text, [](char32_t cp) { return cp == '\n' || drivesTerminal(cp); });
  if (ended) out.push_back('\n');
  return out;
}

}  // namespace zelvo
