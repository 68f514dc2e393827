#include "lib/base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "lib/base/code_ranges_internal.h"
#include "lib/base/strings.h"

namespace zelvo {
namespace {

struct VerbOptions {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
};

struct Rune {
  uint32_t cp;  // 0xFFFD for a byte that starts no valid sequence
  size_t len;   // bytes taken: 1 for an invalid byte
  bool valid;
};

// The formatter's reading of UTF-8: a byte that starts no valid sequence
// counts as one rune of its own.
Rune DecodeRune(std::string_view s, size_t i) {
  const Utf8Rune r = DecodeUtf8(s, i);
  if (r.len == 0) return {0xFFFD, 1, false};
  return {r.cp, r.len, true};
}

// Whether a quoted text shows the rune as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII blank of the Unicode table; not
// controls, format characters, other separators, private use, surrogates
// and unassigned code points.
bool Printable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  static constexpr base_internal::CodeRange kPrintable[] = {
#include "lib/base/printable_ranges.inc"
  };
  return base_internal::InRanges(kPrintable, r);
}

// A rune as a %c verb prints it: values that are no code point print as U+FFFD.
uint32_t RuneOf(uint64_t v) {
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  return static_cast<uint32_t>(v);
}

void AppendEscaped(std::string& out, uint32_t r, char quote, bool ascii_only, DelEscape del) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r >= 0x20 && r < 0x7F) : Printable(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  int digits = 0;
  if (r < 0x20 || (r == 0x7F && del == DelEscape::kHex)) {
    out += "\\x";
    digits = 2;
  } else if (r < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
}

// Go-style quoting with `quote` as the delimiter; ascii_only escapes every
// rune past U+007E.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only, DelEscape del = DelEscape::kHex) {
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      static constexpr char kHex[] = "0123456789abcdef";
      const unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      AppendEscaped(out, r.cp, quote, ascii_only, del);
    }
    i += r.len;
  }
  out.push_back(quote);
  return out;
}

// The first `n` runes of `s` (all of it for a negative n).
std::string_view TruncateRunes(std::string_view s, int n) {
  if (n < 0) return s;
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).len;
  return s.substr(0, i);
}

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
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// An integer with its sign, prefix and leading zeros, ready for space padding.
// As in Go: a precision asks for that many digits (and turns zero padding
// off); without one, the zero flag pads the digits to the width; precision 0
// prints the value 0 as nothing.
std::string Integer(const FormatArg& a, int base, bool upper, const VerbOptions& opts) {
  const bool negative = a.kind() == FormatArg::Kind::kInt && a.i() < 0;
  const uint64_t mag = a.kind() == FormatArg::Kind::kInt
                           ? (negative ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                           : a.u();
  size_t digits_wanted = 0;
  if (opts.precision >= 0) {
    if (opts.precision == 0 && mag == 0) return {};
    digits_wanted = static_cast<size_t>(opts.precision);
  } else if (opts.zero && !opts.minus && opts.width > 0) {
    digits_wanted = static_cast<size_t>(opts.width);
    if (negative || opts.plus || opts.space) --digits_wanted;
  }
  std::string digits = Unsigned(mag, base, upper);
  if (digits.size() < digits_wanted) digits.insert(0, digits_wanted - digits.size(), '0');
  if (opts.sharp) {
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (base == 8 && digits.front() != '0') digits.insert(0, "0");
  }
  if (negative) return "-" + digits;
  if (opts.plus) return "+" + digits;
  if (opts.space) return " " + digits;
  return digits;
}

// %x of a text or byte list: two digits a byte, the precision limiting the
// bytes; the blank flag separates the bytes and '#' puts 0x before them.
std::string HexBytes(std::string_view s, bool upper, const VerbOptions& opts = {}) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  if (opts.precision >= 0 && s.size() > static_cast<size_t>(opts.precision)) {
    s = s.substr(0, static_cast<size_t>(opts.precision));
  }
  std::string out;
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    if (opts.space && i > 0) out.push_back(' ');
    if (opts.sharp && (opts.space || i == 0)) out += upper ? "0X" : "0x";
    const auto c = static_cast<unsigned char>(s[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Floating(double d, char verb, const VerbOptions& opts) {
  if (std::isnan(d)) return opts.plus ? "+NaN" : opts.space ? " NaN" : "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : opts.space && !opts.plus ? " Inf" : "+Inf";
  char buf[512];
  std::string sign = std::signbit(d) ? "" : opts.plus ? "+" : opts.space ? " " : "";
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
    if (exp < -4 || exp >= 6) return sign + std::string(text);
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return sign + std::string(buf, fixed.ptr);
  }
  std::string f = "%.";
  f += std::to_string(opts.precision >= 0 ? opts.precision : 6);
  f += verb;
  std::snprintf(buf, sizeof buf, f.c_str(), d);
  return sign + buf;
}

const char* KindName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kBytes:
      return "[]uint8";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

void FormatOne(std::string& out, char verb, const VerbOptions& opts, const FormatArg& a);

// "%!verb(type=value)", the value printed with %v and the verb's flags.
void BadVerb(std::string& out, char verb, const VerbOptions& opts, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FormatArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += KindName(a);
    out += '=';
    FormatOne(out, 'v', opts, a);
  }
  out += ')';
}

// A byte list under a verb other than s, q, x and X: "[" items "]", each item
// formatted and padded on its own.
void ByteList(std::string& out, char verb, const VerbOptions& opts, std::string_view bytes) {
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    FormatOne(out, verb, opts, FormatArg(static_cast<uint8_t>(bytes[i])));
  }
  out += ']';
}

void FormatOne(std::string& out, char verb, const VerbOptions& opts, const FormatArg& a) {
  using K = FormatArg::Kind;
  const K k = a.kind();
  VerbOptions spaces = opts;  // for bodies that carry their own zeros
  spaces.zero = false;
  const bool integer = k == K::kInt || k == K::kUint;
  const bool text = k == K::kString || k == K::kBytes;
  switch (verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (integer) {
        const int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
        return Pad(out, Integer(a, base, verb == 'X', opts), spaces, false);
      }
      if (text && (verb == 'x' || verb == 'X')) return Pad(out, HexBytes(a.str(), verb == 'X', opts), opts, false);
      if (k == K::kBytes) return ByteList(out, verb, opts, a.str());
      if (verb != 'v') return BadVerb(out, verb, opts, a);
      switch (k) {
        case K::kString:
          return Pad(out, TruncateRunes(a.str(), opts.precision), opts, false);
        case K::kBool:
          return Pad(out, a.u() ? "true" : "false", opts, false);
        case K::kDouble:
          return Pad(out, Floating(a.d(), 'v', opts), std::isfinite(a.d()) ? opts : spaces, true);
        default:
          return Pad(out, "<nil>", spaces, false);
      }
    case 's':
      if (text) return Pad(out, TruncateRunes(a.str(), opts.precision), opts, false);
      return BadVerb(out, verb, opts, a);
    case 'q':
      if (text) {
        return Pad(out, QuoteWith(TruncateRunes(a.str(), opts.precision), '"', opts.plus), opts, false);
      }
      if (integer) {
        std::string r;
        AppendUtf8(r, RuneOf(k == K::kInt ? static_cast<uint64_t>(a.i()) : a.u()));
        return Pad(out, QuoteWith(r, '\'', opts.plus), opts, false);
      }
      return BadVerb(out, verb, opts, a);
    case 't':
      if (k == K::kBool) return Pad(out, a.u() ? "true" : "false", opts, false);
      return BadVerb(out, verb, opts, a);
    case 'c':
      if (integer) {
        std::string s;
        AppendUtf8(s, RuneOf(k == K::kInt ? static_cast<uint64_t>(a.i()) : a.u()));
        return Pad(out, s, opts, false);
      }
      if (k == K::kBytes) return ByteList(out, verb, opts, a.str());
      return BadVerb(out, verb, opts, a);
    case 'f':
    case 'F':
    case 'g':
    case 'e':
      if (k == K::kDouble) {
        return Pad(out, Floating(a.d(), verb == 'F' ? 'f' : verb, opts), std::isfinite(a.d()) ? opts : spaces, true);
      }
      return BadVerb(out, verb, opts, a);
    case 'T':
      return Pad(out, KindName(a), spaces, false);
    default:
      return BadVerb(out, verb, opts, a);
  }
}

}  // namespace

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

std::string Quote(std::string_view s, DelEscape del) { return QuoteWith(s, '"', false, del); }

namespace {

// The flags after a '%', from fmt[i] on.
void parseFlags(std::string_view fmt, size_t& i, VerbOptions& opts) {
  for (; i < fmt.size(); ++i) {
    const char f = fmt[i];
    if (f == '-')
      opts.minus = true;
    else if (f == '0')
      opts.zero = true;
    else if (f == '+')
      opts.plus = true;
    else if (f == ' ')
      opts.space = true;
    else if (f == '#')
      opts.sharp = true;
    else
      return;
  }
}

// A width or precision at fmt[i] into `target`: digits (-1 when there are
// none), or '*' taking the next argument, which must be an integer.
void parseNumber(std::string_view fmt, size_t& i, std::span<const FormatArg> args, size_t& next, bool isWidth,
                 int& target, VerbOptions& opts, std::string& out) {
  if (i < fmt.size() && fmt[i] == '*') {
    ++i;
    if (next < args.size() && args[next].kind() == FormatArg::Kind::kInt) {
      target = static_cast<int>(std::clamp<int64_t>(args[next].i(), -(1 << 20), 1 << 20));
    } else if (next < args.size() && args[next].kind() == FormatArg::Kind::kUint) {
      target = static_cast<int>(std::min<uint64_t>(args[next].u(), 1 << 20));
    } else {
      out += isWidth ? "%!(BADWIDTH)" : "%!(BADPREC)";
    }
    ++next;
    // A negative width from an argument means left alignment; a negative
    // precision means none.
    if (target < 0 && isWidth) {
      opts.minus = true;
      target = -target;
    } else if (target < 0) {
      target = -1;
    }
    return;
  }
  int v = -1;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
    if (v > 1 << 20) v = 1 << 20;
    ++i;
  }
  target = v;
}

// "%!(EXTRA type=value, ...)" for the arguments from `next` on that no verb took.
void appendExtra(std::string& out, std::span<const FormatArg> args, size_t next) {
  if (next >= args.size()) return;
  out += "%!(EXTRA ";
  for (size_t j = next; j < args.size(); ++j) {
    if (j > next) out += ", ";
    if (args[j].kind() == FormatArg::Kind::kNil) {
      out += "<nil>";
      continue;
    }
    out += KindName(args[j]);
    out += '=';
    FormatOne(out, 'v', VerbOptions{}, args[j]);
  }
  out += ')';
}

}  // namespace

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
    parseFlags(fmt, i, opts);
    parseNumber(fmt, i, args, next, true, opts.width, opts, out);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      const bool fromArg = i < fmt.size() && fmt[i] == '*';
      parseNumber(fmt, i, args, next, false, opts.precision, opts, out);
      if (opts.precision < 0 && !fromArg) opts.precision = 0;  // "%.d": precision 0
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
  appendExtra(out, args, next);
  return out;
}

}  // namespace zelvo
