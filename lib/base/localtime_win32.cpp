#include "lib/base/localtime_internal.h"

namespace zelvo::internal {

// The Windows runtime's tm has no offset or zone field, and its zone names are
// long names ("W. Europe Standard Time"), not abbreviations: the zone stays
// empty and callers print the numeric offset in its place.
bool FillLocalTime(std::time_t t, LocalTime& out) {
  if (localtime_s(&out.fields, &t) != 0) return false;
  // The local wall time read back as UTC, less the instant: the offset.
  std::tm copy = out.fields;
  const std::time_t wall = _mkgmtime(&copy);
  if (wall == static_cast<std::time_t>(-1)) return false;
  out.offset_seconds = static_cast<long>(wall - t);
  return true;
}

}  // namespace zelvo::internal
