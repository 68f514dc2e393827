#include "lib/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelvo {
namespace {

struct VerbOptions {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

void Pad(std::string& out, std::string_view body, const VerbOptions& opts, bool numeric) {
  const size_t len = CodePoints(body);
  const size_t width = opts.width > 0 ? static_cast<size_t>(opts.width) : 0;
  if (len >= width) {
    out.append(body);
    return;
  }
  const size_t fill = width - len;
  if (opts.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (opts.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else if (opts.zero) {
    out.append(fill, '0');
    out.append(body);
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string Unsigned(uint64_t v, int base, bool upper) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

std::string Integer(const FormatArg& a, int base, bool upper, const VerbOptions& opts) {
  bool negative = a.kind() == FormatArg::Kind::kInt && a.i() < 0;
  uint64_t mag = a.kind() == FormatArg::Kind::kInt
                     ? (negative ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                     : a.u();
  std::string digits = Unsigned(mag, base, upper);
  if (opts.precision >= 0 && digits.size() < static_cast<size_t>(opts.precision)) {
    digits.insert(0, static_cast<size_t>(opts.precision) - digits.size(), '0');
  }
  if (negative) return "-" + digits;
  if (opts.plus) return "+" + digits;
  if (opts.space) return " " + digits;
  return digits;
}

std::string HexBytes(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Floating(double d, char verb, const VerbOptions& opts) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[512];
  if (verb == 'v' || (verb == 'g' && opts.precision < 0)) {
    // The shortest digits that read back as the same value; exponent form
    // when the exponent is below -4 or at least 6 (1e+06, 100000, 1e-05).
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    int exp = 0;
    const size_t e = text.find('e');
    const char* first = text.data() + e + 1;
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(text);
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  std::string f = "%";
  if (opts.plus) f += '+';
  f += '.';
  f += std::to_string(opts.precision >= 0 ? opts.precision : 6);
  f += verb;
  std::snprintf(buf, sizeof buf, f.c_str(), d);
  return buf;
}

const char* KindName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: return "string";
    case FormatArg::Kind::kBytes: return "[]uint8";
    case FormatArg::Kind::kInt: return "int";
    case FormatArg::Kind::kUint: return "uint";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kDouble: return "float64";
    case FormatArg::Kind::kNil: return "<nil>";
  }
  return "?";
}

std::string Plain(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString: return std::string(a.str());
    case FormatArg::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < a.str().size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(a.str()[i]));
      }
      return out + "]";
    }
    case FormatArg::Kind::kInt: return std::to_string(a.i());
    case FormatArg::Kind::kUint: return std::to_string(a.u());
    case FormatArg::Kind::kBool: return a.u() ? "true" : "false";
    case FormatArg::Kind::kDouble: return Floating(a.d(), 'v', VerbOptions{});
    case FormatArg::Kind::kNil: return "<nil>";
  }
  return {};
}

std::string BadVerb(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + KindName(a) + "=" + Plain(a) + ")";
}

void FormatOne(std::string& out, char verb, const VerbOptions& opts, const FormatArg& a) {
  using K = FormatArg::Kind;
  const K k = a.kind();
  switch (verb) {
    case 'v':
      if (k == K::kInt || k == K::kUint) return Pad(out, Integer(a, 10, false, opts), opts, true);
      return Pad(out, Plain(a), opts, k == K::kDouble);
    case 's':
      if (k == K::kString || k == K::kBytes) {
        std::string_view s = a.str();
        if (opts.precision >= 0 && s.size() > static_cast<size_t>(opts.precision)) {
          s = s.substr(0, static_cast<size_t>(opts.precision));
        }
        return Pad(out, s, opts, false);
      }
      if (k == K::kNil) return Pad(out, "%!s(<nil>)", opts, false);
      return Pad(out, BadVerb(verb, a), opts, false);
    case 'd':
      if (k == K::kInt || k == K::kUint) return Pad(out, Integer(a, 10, false, opts), opts, true);
      return Pad(out, BadVerb(verb, a), opts, false);
    case 'x':
    case 'X':
      if (k == K::kInt || k == K::kUint) return Pad(out, Integer(a, 16, verb == 'X', opts), opts, true);
      if (k == K::kString || k == K::kBytes) return Pad(out, HexBytes(a.str(), verb == 'X'), opts, true);
      return Pad(out, BadVerb(verb, a), opts, false);
    case 'q':
      if (k == K::kString || k == K::kBytes) return Pad(out, Quote(a.str()), opts, false);
      if (k == K::kInt || k == K::kUint) {
        const char c = static_cast<char>(k == K::kInt ? a.i() : static_cast<int64_t>(a.u()));
        std::string q = Quote(std::string_view(&c, 1));
        q.front() = '\'';
        q.back() = '\'';
        return Pad(out, q, opts, false);
      }
      return Pad(out, BadVerb(verb, a), opts, false);
    case 't':
      if (k == K::kBool) return Pad(out, Plain(a), opts, false);
      return Pad(out, BadVerb(verb, a), opts, false);
    case 'c':
      if (k == K::kInt || k == K::kUint) {
        uint64_t cp = k == K::kInt ? static_cast<uint64_t>(a.i()) : a.u();
        std::string s;
        if (cp < 0x80) {
          s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          s.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return Pad(out, s, opts, false);
      }
      return Pad(out, BadVerb(verb, a), opts, false);
    case 'f':
    case 'g':
    case 'e':
      if (k == K::kDouble) return Pad(out, Floating(a.d(), verb, opts), opts, true);
      return Pad(out, BadVerb(verb, a), opts, false);
    default:
      out += std::string("%!") + verb + "(" + KindName(a) + "=" + Plain(a) + ")";
  }
}

}  // namespace

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x" + HexBytes(s.substr(i, 1), false);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence is kept when it is valid UTF-8.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len != 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; valid && j < len; ++j) {
      const unsigned char cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x" + HexBytes(s.substr(i, 1), false);
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    VerbOptions opts;
    for (; i < fmt.size(); ++i) {
      const char f = fmt[i];
      if (f == '-') opts.minus = true;
      else if (f == '0') opts.zero = true;
      else if (f == '+') opts.plus = true;
      else if (f == ' ') opts.space = true;
      else break;
    }
    auto number = [&](int& target) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == FormatArg::Kind::kInt) {
          target = static_cast<int>(args[next].i());
        } else if (next < args.size() && args[next].kind() == FormatArg::Kind::kUint) {
          target = static_cast<int>(args[next].u());
        }
        ++next;
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
        if (v > 1 << 20) v = 1 << 20;
        ++i;
      }
      target = v;
    };
    number(opts.width);
    if (opts.width < 0 && opts.width != -1) {
      opts.minus = true;
      opts.width = -opts.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      number(opts.precision);
      if (opts.precision < 0) opts.precision = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    FormatOne(out, verb, opts, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t j = next; j < args.size(); ++j) {
      if (j > next) out += ", ";
      out += KindName(args[j]);
      out += '=';
      out += Plain(args[j]);
    }
    out += ')';
  }
  return out;
}

}  // namespace zelvo
