/*
 * Parses decimal port numbers and picks the scheme that a port implies.
 */
#include "lib/utils/http/endpoint.h"

#include <charconv>

#include "lib/base/format.h"

namespace zelvo::http {

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool syntax_ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!syntax_ok) return Fail(Format("parsing %q: invalid syntax", text));
  int64_t value = 0;
  // from_chars accepts a leading "-" but not a "+", so only "+" is skipped here; the syntax check
  // above has already allowed at most one sign.
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size())
    return Fail(Format("parsing %q: value out of range", text));
  return value;
}

Result<std::string> SchemeForPort(std::string_view port) {
  if (port.empty()) return std::string("https");
  auto n = ParseInt64(port);
  if (!n) return Fail(n.error());
  // 8443 % 1000 is 443, so the scheme is https; -443 % 1000 is -443 in C++, so that gives http.
  return std::string(*n % 1000 == 443 ? "https" : "http");
}

}  // namespace zelvo::http
