/*
 * Converts Unix seconds into local wall time through the platform's FillLocalTime, and finds the
 * zone's offset even for instants it cannot convert.
 */
#include "lib/base/localtime.h"

#include <initializer_list>
#include <limits>

#include "lib/base/localtime_internal.h"

namespace zelvo {

std::optional<LocalTime> ToLocalTime(int64_t unix_seconds) {
  // Values outside time_t's range cannot go through the cast below, so they yield nothing.
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  LocalTime out;
  if (!internal::FillLocalTime(static_cast<std::time_t>(unix_seconds), out)) return std::nullopt;
  return out;
}

long LocalOffset(int64_t t) {
  constexpr int64_t kYear1 = -62135596800;
  constexpr int64_t kYear9999End = 253402300799;
  // First t itself, then t clamped to year 1's start or year 9999's end.
  for (int64_t probe : {t, t < kYear1 ? kYear1 : t > kYear9999End ? kYear9999End : t}) {
    if (auto local = ToLocalTime(probe)) return local->offset_seconds;
  }
  return 0;
}

}  // namespace zelvo
