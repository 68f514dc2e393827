/*
 * Turns an error number into text through strerror_s, with a fixed fallback.
 */
#include <string.h>

#include "lib/base/error.h"

namespace zelvo {

std::string StrError(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "Unknown error";
  return buf;
}

}  // namespace zelvo
