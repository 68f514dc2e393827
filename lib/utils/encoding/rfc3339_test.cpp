/*
 * Tests parsing against expected Unix seconds and nanoseconds together with re-formatting, a list
 * of inputs that must be refused, the saturation of TimePoint at both ends of the nanosecond
 * clock, and the log form of UTC values.
 */
#include "lib/utils/encoding/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>

namespace zelvo::misc {
namespace {

TEST(RFC3339Test, ParseAndFormat) {
  struct Case {
    const char* in;
    int64_t unix;
    int32_t nanos;
    const char* nano;  // FormatRFC3339Nano
  };
  // Each case gives the input, the expected Unix seconds and nanoseconds, and the
  // FormatRFC3339Nano output. Lowercase 't' and 'z', fractions and non-zero offsets all come back
  // in the canonical form.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-12-16T06:30:00.500Z", 1797402600, 500000000, "2026-12-16T06:30:00.5Z"},
      {"2026-12-16T07:30:00+01:00", 1797402600, 0, "2026-12-16T07:30:00+01:00"},
      {"2026-12-16T01:00:00.123456789-05:30", 1797402600, 123456789, "2026-12-16T01:00:00.123456789-05:30"},
      {"2026-12-16t06:30:00z", 1797402600, 0, "2026-12-16T06:30:00Z"},
      {"2024-02-29T23:59:59+00:00", 1709251199, 0, "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", DateTime::kZeroUnix, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->unix_seconds, c.unix) << c.in;
    EXPECT_EQ(t->nanos, c.nanos) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
  }
  // FormatRFC3339 drops the fraction rather than rounding it.
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("2026-12-16T06:30:00.5+01:00").value()), "2026-12-16T06:30:00+01:00");
  // Refused inputs: empty text, a missing time or zone, a space separator, a nonexistent leap day,
  // month 13, hour 24, second 60, an empty fraction, an offset without colon, trailing text and
  // offset hour 24.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T06:30:00", "2026-12-16 06:30:00Z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T06:30:60Z", "2026-12-16T06:30:00.Z", "2026-12-16T06:30:00+0100",
        "2026-12-16T06:30:00Z ", "2026-12-16T06:30:00+24:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  EXPECT_TRUE(DateTime{}.IsZero());
}

TEST(RFC3339Test, TimePointStopsAtTheClockEnds) {
  using Clock = std::chrono::system_clock;
  constexpr int64_t kMax = Clock::duration::max().count();
  constexpr int64_t kMin = Clock::duration::min().count();
  struct Case {
    const char* in;
    int64_t ticks;
  };
  // The cases sit around each end of the clock. The last representable nanosecond maps exactly,
  // while one beyond it, later whole seconds, offsets and distant years all clamp to the end.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2262-04-11T23:47:16.854775806Z", kMax - 1},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"2262-04-11T23:47:17Z", kMax},
      {"2262-04-12T00:47:17+01:00", kMax},
      {"9999-12-31T23:59:59.999999999Z", kMax},
      {"1677-09-21T00:12:43.145224193Z", kMin + 1},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224191Z", kMin},
      {"1677-09-21T00:12:42Z", kMin},
      {"0001-01-01T00:00:00Z", kMin},
  };
  // The expected tick counts assume a nanosecond system clock; with any other duration the test
  // does not compile.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>, "the table is in nanoseconds");
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->TimePoint().time_since_epoch().count(), c.ticks) << c.in;
  }
  // The default value lies before the clock's range, so it clamps to min.
  EXPECT_EQ(DateTime{}.TimePoint(), Clock::time_point::min());
}

TEST(RFC3339Test, LogFormOfUtcNeedsNoZone) {
  EXPECT_EQ(String(DateTime{}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(String(ParseRFC3339("2026-12-16T06:30:00.25Z").value()), "2026-12-16 06:30:00.25 +0000 UTC");
}

}  // namespace
}  // namespace zelvo::misc
