// Local zones set through TZ rules, which only the C library of Unix reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "lib/utils/encoding/rfc3339.h"

namespace zelvo::misc {
namespace {

TEST(RFC3339Test, LogFormNamesTheLocalZoneWhenItsOffsetMatches) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(String(ParseRFC3339("2026-12-16T07:30:00+01:00").value()), "2026-12-16 07:30:00 +0100 +0100");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(String(ParseRFC3339("2026-12-16T07:30:00+01:00").value()), "2026-12-16 07:30:00 +0100 CET");
  unsetenv("TZ");
  tzset();
}

TEST(RFC3339Test, LocalDateTimeTakesTheZoneOfItsInstant) {
  using std::chrono::system_clock;
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    int64_t unix_nanos;
    std::string log, rfc3339;
  };
  const Case cases[] = {
      {1797402600'250000000, "2026-12-16 07:30:00.25 +0100 CET", "2026-12-16T07:30:00.25+01:00"},
      {1781591400'000000000, "2026-06-16 08:30:00 +0200 CEST", "2026-06-16T08:30:00+02:00"},
      {-1'500000000, "1970-01-01 00:59:58.5 +0100 CET", "1970-01-01T00:59:58.5+01:00"},
  };
  for (const Case& c : cases) {
    const DateTime t = LocalDateTime(system_clock::time_point(std::chrono::nanoseconds(c.unix_nanos)));
    EXPECT_EQ(String(t), c.log);
    EXPECT_EQ(FormatRFC3339Nano(t), c.rfc3339);
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(LocalDateTime(system_clock::time_point(std::chrono::seconds(1797402600)))),
            "2026-12-16T06:30:00Z");
  unsetenv("TZ");
  tzset();
}

TEST(RFC3339Test, WholeSecondsAcrossTheWholeRange) {
  const auto at = [](const char* tz, int64_t secs) {
    setenv("TZ", tz, 1);
    tzset();
    return FormatRFC3339(LocalDateTime(std::chrono::sys_seconds(std::chrono::seconds(secs))));
  };
  EXPECT_EQ(at("UTC", -62198755200), "-0001-01-01T00:00:00Z");
  // Beyond what the C library converts, the offset at the nearest end of years 1 to 9999.
  EXPECT_EQ(at("EST5", std::numeric_limits<int64_t>::min()), "-292277022657-01-27T03:29:52-05:00");
  // Less than a minute west is no whole minute, and so "+".
  EXPECT_EQ(at("XYZ0:00:30", 0), "1969-12-31T23:59:30+00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zelvo::misc
