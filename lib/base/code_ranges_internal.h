#pragma once
// Lookup in the generated tables of code point ranges (printable_ranges.inc,
// invisible_ranges.inc) of this library.

#include <algorithm>
#include <iterator>

namespace zelvo::base_internal {

struct CodeRange {
  char32_t lo, hi;
};

// Whether `cp` lies in one of the inclusive, ascending, disjoint `ranges`.
template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t cp) {
  const CodeRange* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                         [](char32_t v, const CodeRange& range) { return v < range.lo; });
  return it != std::begin(ranges) && cp <= std::prev(it)->hi;
}

}  // namespace zelvo::base_internal
