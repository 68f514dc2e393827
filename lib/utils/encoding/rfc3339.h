#pragma once
// Date-times in their RFC 3339 text form, as the server records carry them.
//
// A DateTime is an instant with the zone offset it was written in. The zero
// value is 0001-01-01T00:00:00Z and stands for "no date". Its JSON codec is
// lib/utils/json/datetime.h. Plain value, thread-safe.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::misc {

struct DateTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;           // 0..999999999
  int32_t offset_seconds = 0;  // east of UTC
  bool utc = true;             // written with "Z" (or the zero value)

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // The instant on the system clock; instants past either end of the clock's
  // range (nanosecond ticks end in 1677 and 2262; the zero value is one) give
  // that end.
  std::chrono::system_clock::time_point TimePoint() const;
  static DateTime FromUnix(int64_t seconds, int32_t nanos = 0);

  // The same instant; offsets do not take part.
  bool operator==(const DateTime& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
};

// Parses "2006-01-02T15:04:05[.frac](Z|+07:00)"; the error quotes nothing.
Result<DateTime> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05.999999999Z07:00" with trailing fraction zeros removed
// and "Z" for a zero offset, in the value's own offset.
std::string FormatRFC3339Nano(const DateTime& t);
// Whole seconds: "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(const DateTime& t);

// The log form "2006-01-02 15:04:05.999999999 -0700 MST": the zone's
// abbreviation is "UTC" for "Z", the local zone's when the offset is the local
// one at that instant, otherwise the numeric offset again.
std::string String(const DateTime& t);

// The instant `t` as the local zone writes it: the zone's offset at that
// instant, never "Z", so String names the local zone.
DateTime LocalDateTime(std::chrono::system_clock::time_point t);
// The same for a whole second anywhere in the 64-bit range; where the C
// library cannot convert it, the offset at the nearest end of years 1 to 9999.
DateTime LocalDateTime(std::chrono::sys_seconds t);

}  // namespace zelvo::misc
