/*
 * Parses and formats RFC 3339 date-times and a log form. It converts between calendar fields and
 * signed Unix seconds with integer arithmetic on 400-year cycles of 146097 days. ParseRFC3339
 * checks fixed positions, turns the local fields into days via DaysFromCivil and subtracts the
 * offset. The formatters go the other way through CivilFromUnix in the value's own offset.
 * TimePoint clamps to the system clock's range, and LocalDateTime takes its offset from the local
 * zone.
 */
#include "lib/utils/encoding/rfc3339.h"

#include <ctime>

#include "lib/base/format.h"
#include "lib/base/localtime.h"

namespace zelvo::misc {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the previous year.
  y -= m <= 2;
  // This is floor division by 400 for negative years too, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the day of the March-based year: m = 3 gives (153*0+2)/5 = 0, and m = 1 gives
  // (153*10+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The calendar fields of `secs` shifted east by `offset` seconds, for every
// 64-bit second count: the day is split off first so that the shift cannot
// overflow at the ends of the range.
Civil CivilFromUnix(int64_t secs, int32_t offset) {
  // Floor-divides so that rem lands in 0..86399 even for negative secs: -1 gives days -1 and rem
  // 86399.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  rem += offset;
  // The offset may push rem into the previous or next day, and the loops bring it back within one
  // day.
  for (; rem < 0; rem += 86400) --days;
  for (; rem >= 86400; rem -= 86400) ++days;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Computes the year of the era from the day of the era, correcting for the leap days of the 4-,
  // 100- and 400-year periods.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Adds one to the year for January and February, undoing the March-based count.
  return Civil{yoe + era * 400 + (m <= 2), m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Uses the Gregorian rule: every fourth year, except centuries not divisible by 400. m must be
  // 1..12, and the parser checks this before calling.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  // Fails when n digits do not fit; out may hold a partial value after a failure.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string f = Format(".%09d", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

// A negative year keeps four digits after its sign ("-0001").
std::string Layout(const DateTime& t, bool nano, char sep) {
  const Civil c = CivilFromUnix(t.unix_seconds, t.offset_seconds);
  const std::string year = c.year < 0 ? Format("-%04d", -c.year) : Format("%04d", c.year);
  return Format("%s-%02d-%02d%c%02d:%02d:%02d%s", year, c.month, c.day, sep, c.hour, c.minute, c.second,
                nano ? Fraction(t.nanos) : std::string());
}

// Whole minutes; an offset of less than a minute west is written "+00:00".
std::string Offset(int32_t off, bool colon) {
  // Division truncates toward zero; -19800 is -330 minutes, which is written "-05:30".
  int32_t minutes = off / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return Format(colon ? "%c%02d:%02d" : "%c%02d%02d", sign, minutes / 60, minutes % 60);
}

}  // namespace

std::chrono::system_clock::time_point DateTime::TimePoint() const {
  using std::chrono::duration_cast;
  using Clock = std::chrono::system_clock;
  using D = Clock::duration;
  constexpr int64_t kMaxSeconds = duration_cast<std::chrono::seconds>(D::max()).count();
  constexpr int64_t kMinSeconds = duration_cast<std::chrono::seconds>(D::min()).count();
  int64_t s = unix_seconds;
  int64_t n = nanos;
  // Borrow a second below the epoch so both parts stay in range near its low end.
  if (s < 0 && n > 0) {
    ++s;
    n -= 1'000'000'000;
  }
  // Whole seconds beyond the clock saturate before any conversion could overflow.
  if (s > kMaxSeconds) return Clock::time_point::max();
  if (s < kMinSeconds) return Clock::time_point::min();
  const D base = duration_cast<D>(std::chrono::seconds(s));
  const D frac = duration_cast<D>(std::chrono::nanoseconds(n));
  // Adding the fraction may still pass an end, so the sum saturates as well.
  if (frac > D::zero() && base > D::max() - frac) return Clock::time_point::max();
  if (frac < D::zero() && base < D::min() - frac) return Clock::time_point::min();
  return Clock::time_point(base + frac);
}

DateTime DateTime::FromUnix(int64_t seconds, int32_t n) {
  DateTime t;
  t.unix_seconds = seconds;
  t.nanos = n;
  return t;
}

Result<DateTime> ParseRFC3339(std::string_view s) {
  const auto bad = [] { return Fail("cannot parse date-time as RFC 3339"); };
  int y, mo, d, h, mi, se;
  // Fields sit at fixed positions, and the length check comes before s[4] and the later indexes.
  // The minimum of 20 is the 19 date-time characters plus at least one zone character.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // The month is range-checked before DaysIn uses it as an index; second 60 and hour 24 are
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digit k after the point is worth 10^(9-k) ns. From the tenth digit on, scale is 0, so
      // extra digits are accepted but dropped.
      nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  DateTime t;
  // The zone must end the text exactly; nothing may follow it.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    t.utc = true;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    t.offset_seconds = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    t.utc = false;
  } else {
    return bad();
  }
  // Local wall time minus the offset gives UTC: 07:30 at +01:00 is 06:30 UTC, 3600 s less.
  t.unix_seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - t.offset_seconds;
  t.nanos = nanos;
  return t;
}

std::string FormatRFC3339Nano(const DateTime& t) {
  // Any zero offset is written "Z", even one parsed as "+00:00".
  return Layout(t, true, 'T') + (t.offset_seconds == 0 ? "Z" : Offset(t.offset_seconds, true));
}

std::string FormatRFC3339(const DateTime& t) {
  return Layout(t, false, 'T') + (t.offset_seconds == 0 ? "Z" : Offset(t.offset_seconds, true));
}

std::string String(const DateTime& t) {
  std::string zone;
  // Only a value written with "Z" (or the zero value) is named UTC. Otherwise the local zone's
  // name is used when the lookup succeeds, its offset at that instant matches, and its name is
  // non-empty.
  if (t.utc && t.offset_seconds == 0) {
    zone = "UTC";
  } else {
    const auto local = ToLocalTime(t.unix_seconds);
    if (local && local->offset_seconds == t.offset_seconds && !local->zone.empty()) {
      zone = local->zone;
    } else {
      zone = Offset(t.offset_seconds, false);
    }
  }
  // The numeric offset always appears, and zone repeats it when no name applies.
  return Layout(t, true, ' ') + " " + Offset(t.offset_seconds, false) + " " + zone;
}

DateTime LocalDateTime(std::chrono::sys_seconds t) {
  DateTime d = DateTime::FromUnix(t.time_since_epoch().count());
  d.offset_seconds = static_cast<int32_t>(LocalOffset(d.unix_seconds));
  // utc is false, so String looks up a zone name; the RFC 3339 formatters still write "Z" when the
  // local offset is zero.
  d.utc = false;
  return d;
}

DateTime LocalDateTime(std::chrono::system_clock::time_point t) {
  // floor keeps nanos non-negative before the epoch: -1.5 s becomes -2 s and 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  DateTime d = LocalDateTime(secs);
  d.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  return d;
}

}  // namespace zelvo::misc
