/*
 * Wraps read(2): an interrupted read is retried, a zero return becomes ErrEOF(), and any other
 * failure becomes its errno text.
 */
#include <unistd.h>

#include <cerrno>

#include "lib/secsh/agent/agent-frame.h"

namespace zelvo::agent {

Result<size_t> FdStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF());
    if (errno == EINTR) continue;
    return Fail(StrError(errno));
  }
}

}  // namespace zelvo::agent
