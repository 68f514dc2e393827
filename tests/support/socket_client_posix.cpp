/*
 * Test wrappers over the posix UNIX-socket helpers: dialing and sending report failure as -1, and
 * reads poll one descriptor against a single deadline.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/support/socket_client.h"

namespace zelvo::testing {

int DialSocket(const std::string& path, std::chrono::milliseconds limit) {
  return posix::DialUnix(path, limit).value_or(-1);
}

// DialSocket uses its ten-second default here. A nonzero SendAll result counts as a failed send.
int SendToSocket(const std::string& path, std::string_view request, bool whole) {
  const int fd = DialSocket(path);
  if (fd >= 0 && posix::SendAll(fd, request) != 0 && whole) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each read asks for no more than is still wanted, so the result never exceeds `want`. A poll
// timeout or error, end of file or a read error ends it with what has come so far.
std::string ReadUpTo(int fd, size_t want, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::string out;
  const auto until = Clock::now() + limit;
  char buf[65536];
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// With want at SIZE_MAX, only end of file, an error or the deadline stops it.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) { return ReadUpTo(fd, SIZE_MAX, limit); }

}  // namespace zelvo::testing
