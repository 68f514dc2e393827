#pragma once
// Printf-style formatting of the suite's message texts.
//
// Verbs: %s %v %d %x %X %q %t %c %f %g %%, with the flags '-', '0', '+' and
// ' ', a width and a precision ("%-16s", "%02x", "%.2f"). Widths count code
// points, not bytes. A verb that does not fit its value, or that has no
// value, prints a "%!" marker in place of the value instead of failing.
// Format with no values returns the text unchanged: a lone "100%" stays
// "100%".

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

namespace zelvo {

class FormatArg {
 public:
  enum class Kind { kString, kBytes, kInt, kUint, kBool, kDouble, kNil };

  FormatArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const Error& e) : kind_(Kind::kString), str_(e.Message()) {}
  FormatArg(const Error* e) : kind_(e ? Kind::kString : Kind::kNil), str_(e ? std::string_view(e->Message()) : "") {}
  FormatArg(std::span<const uint8_t> b)
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FormatArg(const std::vector<uint8_t>& b)
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FormatArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  FormatArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) FormatArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}
  template <typename E>
  requires std::is_enum_v<E> FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

// Formats `fmt` with `args`; the arguments must outlive the call only.
std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(fmt, list);
  }
}

// How a quoted text writes U+007F: \x7f as %q does, or \u007f as the other
// characters that are not printable (the display form of names).
enum class DelEscape { kHex, kUnicode };

// Go-style quoting (%q): double quotes; backslash escapes for the quote and
// the backslash; \a \b \f \n \r \t \v; \x and two digits for the other
// controls below U+0020 and for bytes that are not valid UTF-8; \u and four
// digits (\U and eight) for the other characters that are not printable in
// the Unicode table.
std::string Quote(std::string_view s, DelEscape del = DelEscape::kHex);

// Number of UTF-8 code points in `s` (continuation bytes do not count).
size_t CodePoints(std::string_view s);

}  // namespace zelvo
