#pragma once
// Text helpers shared by every layer.

#include <string_view>

namespace zelvo {

// ASCII white space, as the C locale's isspace has it.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `s` without its leading and trailing white space; a view into `s`.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zelvo
