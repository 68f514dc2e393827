#include "zelvo-agent-ctl/render.h"

#include <optional>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::ctl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
        const int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      AppendUtf8(out, v);
      return true;
    }
    default:
      if (c < '0' || c > '7' || i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(c - '0');
      for (size_t k = 0; k < 2; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[i + k] - '0');
      }
      if (v > 255) return false;
      i += 2;
      out.push_back(static_cast<char>(v));
      return true;
  }
}

std::optional<std::string> unquote(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != arg.back()) return std::nullopt;
  const char quote = arg.front();
  const std::string_view in = arg.substr(1, arg.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : in) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size(); ++chars) {
    const char c = in[i];
    if (c == quote || c == '\n') return std::nullopt;
    if (c == '\\') {
      ++i;
      if (!unescape(in, i, quote, out)) return std::nullopt;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8At(in, i, cp);
    if (n == 0) {
      if (quote == '\'') return std::nullopt;
      out.push_back(c);
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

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
  if (name.find(' ') != std::string_view::npos) return Quote(name);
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

std::string escapeControl(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = utf8At(text, i, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      const size_t len = n == 0 ? 1 : n;
      for (size_t k = 0; k < len; ++k) appendHexByte(out, static_cast<unsigned char>(text[i + k]));
      i += len;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace zelvo::ctl
