/*
 * Fills LocalTime from localtime_r, taking the offset and abbreviation from tm's tm_gmtoff and
 * tm_zone fields.
 */
#include "lib/base/localtime_internal.h"

namespace zelvo::internal {

bool FillLocalTime(std::time_t t, LocalTime& out) {
  if (localtime_r(&t, &out.fields) == nullptr) return false;
  out.offset_seconds = out.fields.tm_gmtoff;
  if (out.fields.tm_zone != nullptr) out.zone = out.fields.tm_zone;
  return true;
}

}  // namespace zelvo::internal
