#pragma once
// Local wall time of an instant, with the zone's offset and abbreviation: the
// platform part of every local-time text.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace zelvo {

struct LocalTime {
  std::tm fields{};         // the local date and time
  long offset_seconds = 0;  // east of UTC
  std::string zone;         // abbreviation such as "CEST"; empty where the platform has none
};

// Nothing when the C library cannot convert `unix_seconds`.
std::optional<LocalTime> ToLocalTime(int64_t unix_seconds);

// The local zone's offset from UTC in seconds at `t`. Times the C library
// cannot convert (years beyond its range) take the offset at the nearest end
// of years 1 to 9999.
long LocalOffset(int64_t t);

}  // namespace zelvo
