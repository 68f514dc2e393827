#pragma once
// The platform part of local time.

#include <ctime>

#include "lib/base/localtime.h"

namespace zelvo::internal {

// Fills `out` from the C library's local time of `t`; false when it cannot.
bool FillLocalTime(std::time_t t, LocalTime& out);

}  // namespace zelvo::internal
