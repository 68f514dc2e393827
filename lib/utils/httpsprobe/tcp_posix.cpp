/*
 * Supplies the socket shim's POSIX calls. Sockets open non-blocking and close-on-exec, so connect
 * returns at once, and a pending connect is finished with poll and the socket's error status.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utils/httpsprobe/tcp_internal.h"

namespace zelvo::httpsprobe::internal {

bool SocketsReady() { return true; }

std::vector<Address> ResolveStream(const std::string& host, const std::string& port) {
  return ResolveWith<addrinfo>(host, port, AF_UNSPEC, SOCK_STREAM);
}

Socket OpenSocket(const Address& address) {
  // Both flags are set at creation, so no further call is needed before connect.
  const int fd = ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  return fd < 0 ? kNoSocket : fd;
}

Connecting StartConnect(Socket s, const Address& address) {
  const auto* addr = reinterpret_cast<const sockaddr*>(address.socketAddress.data());
  if (::connect(static_cast<int>(s), addr, static_cast<socklen_t>(address.socketAddress.size())) == 0) {
    return Connecting::kConnected;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; any other errno counts as failure.
  return errno == EINPROGRESS ? Connecting::kPending : Connecting::kFailed;
}

bool FinishConnect(Socket s, Clock::time_point deadline) {
  const int fd = static_cast<int>(s);
  for (;;) {
    // The remaining time is recomputed on each pass, so a retry after EINTR never waits past the
    // deadline; less than a millisecond left truncates to 0 and gives up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

void CloseSocket(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace zelvo::httpsprobe::internal
