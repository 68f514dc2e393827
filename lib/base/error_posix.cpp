#include <cstring>

#include "lib/base/error.h"

namespace zelvo {

// glibc's strerror_r is the GNU one: it returns the text, written into `buf`
// or a constant of the library's.
std::string StrError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace zelvo
