// Local zones set through TZ rules, which only the C library of Unix reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace zelvo::misc
