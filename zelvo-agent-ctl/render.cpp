/*
 * Turns agent names into display text and takes quoted command-line text back to plain text.
 * renderRole quotes a name only when it holds a space, and renderAWSRole cuts an entry at bars
 * with splitBar and renders the first two pieces. unquoteArgument tries unquote, which accepts
 * three quote forms and hands each backslash sequence to unescape. Any failure gives the argument
 * back unchanged.
 */
#include "zelvo-agent-ctl/render.h"

#include <optional>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::ctl {
namespace {

// One escape after a backslash at s[i] (i points past the backslash); appends
// its value and advances i, or fails.
bool unescape(std::string_view s, size_t& i, char quote, std::string& out) {
  if (i >= s.size()) return false;
  const char c = s[i++];
  switch (c) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    // An escaped quote is allowed only for the quote that encloses the text, so \" inside single
    // quotes fails.
    case '\'':
    case '"':
      if (c != quote) return false;
      out.push_back(c);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const int h = HexDigitValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        // \x writes the raw byte, not UTF-8: \xff yields the single byte 0xff.
        out.push_back(static_cast<char>(v));
        return true;
      }
      // Code points past U+10FFFF and UTF-16 surrogates cannot be written as UTF-8 and fail.
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      AppendUtf8(out, v);
      return true;
    }
    default:
      // Any other letter, such as \q, fails here; a digit starts an octal escape of exactly three
      // digits.
      if (c < '0' || c > '7' || i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(c - '0');
      for (size_t k = 0; k < 2; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
      }
      // \101 gives 1*64+0*8+1 = 65, 'A'; \400 gives 256 and fails, so the first digit is at most
      // 3.
      if (v > 255) return false;
      i += 2;
      out.push_back(static_cast<char>(v));
      return true;
  }
}

std::optional<std::string> unquote(std::string_view arg) {
  // Both ends must be the same character, so a lone " or an empty argument fails.
  if (arg.size() < 2 || arg.front() != arg.back()) return std::nullopt;
  const char quote = arg.front();
  const std::string_view in = arg.substr(1, arg.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(in);
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size(); ++chars) {
    const char c = in[i];
    // An unescaped enclosing quote or a newline inside the text fails.
    if (c == quote || c == '\n') return std::nullopt;
    if (c == '\\') {
      ++i;
      if (!unescape(in, i, quote, out)) return std::nullopt;
      continue;
    }
    const size_t n = DecodeUtf8(in, i).len;
    // A zero length from DecodeUtf8 is copied as one byte between double quotes but fails between
    // single quotes.
    if (n == 0) {
      if (quote == '\'') return std::nullopt;
      out.push_back(c);
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  // chars counts one per escape, UTF-8 sequence or copied byte, so 'x' decodes while 'xy' and ''
  // fail.
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

// Always gives at least one piece: "|" gives two empty ones, "a|b|c" three.
std::vector<std::string_view> splitBar(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = s.find('|', start);
    parts.push_back(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return parts;
    start = bar + 1;
  }
}

}  // namespace

std::string renderRole(std::string_view name) {
  // Only a space triggers quoting; a name holding just a tab stays as it is.
  if (name.find(' ') != std::string_view::npos) return Quote(name, DelEscape::kUnicode);
  return std::string(name);
}

std::string renderAWSRole(std::string_view entry) {
  const auto parts = splitBar(entry);
  if (parts.size() < 2) return renderRole(parts[0]);
  return renderRole(parts[0]) + "  " + renderRole(parts[1]);
}

std::string unquoteArgument(std::string_view arg) {
  if (auto inner = unquote(arg)) return *inner;
  return std::string(arg);
}

}  // namespace zelvo::ctl
