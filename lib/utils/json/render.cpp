#include "lib/utils/json/render.h"

#include <charconv>
#include <cmath>

#include "lib/base/format.h"

namespace zelvo::json::detail {

std::string RenderDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest digits; exponent form when the exponent is below -4 or 6 and up,
  // as general formatting with shortest precision picks it.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string RenderAddress(const void* p) { return Format("0x%x", reinterpret_cast<uintptr_t>(p)); }

}  // namespace zelvo::json::detail
