#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "lib/utils/httpsprobe/tcp_internal.h"

namespace zelvo::httpsprobe::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and left running; libcurl's own
// start-up counts separately.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Waits for a non-blocking connect on `s` until `deadline`: writable means
// connected, the exception set means refused.
bool finishConnect(SOCKET s, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval limit{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  if (::select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  if (FD_ISSET(s, &failed)) return false;
  int err = 0;
  int len = sizeof err;
  return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
}

}  // namespace

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  if (!winsockReady()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  const auto deadline = Clock::now() + timeout;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long nonblocking = 1;
    bool ok = ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
    if (ok) {
      ok = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 ||
           (::WSAGetLastError() == WSAEWOULDBLOCK && finishConnect(s, deadline));
    }
    ::closesocket(s);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace zelvo::httpsprobe::internal
