/*
 * Supplies the socket shim's Winsock calls. Winsock is started once, and sockets are made
 * non-inheritable and switched to non-blocking just before connect. A pending connect is finished
 * with a single select on the write and exception sets.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "lib/utils/httpsprobe/tcp_internal.h"

namespace zelvo::httpsprobe::internal {

// Winsock is started once for the process and left running; libcurl's own
// start-up counts separately.
bool SocketsReady() {
  // A function-local static, so WSAStartup runs only on the first call and a failed start is
  // remembered for every later call.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::vector<Address> ResolveStream(const std::string& host, const std::string& port) {
  return ResolveWith<addrinfo>(host, port, AF_UNSPEC, SOCK_STREAM);
}

Socket OpenSocket(const Address& address) {
  const SOCKET s = ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

Connecting StartConnect(Socket s, const Address& address) {
  const auto sock = static_cast<SOCKET>(s);
  u_long nonblocking = 1;
  // WSASocketW is given no non-blocking flag, so FIONBIO sets it here; otherwise connect would
  // block instead of returning WSAEWOULDBLOCK.
  if (::ioctlsocket(sock, FIONBIO, &nonblocking) != 0) return Connecting::kFailed;
  const auto* addr = reinterpret_cast<const sockaddr*>(address.socketAddress.data());
  if (::connect(sock, addr, static_cast<int>(address.socketAddress.size())) == 0) return Connecting::kConnected;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? Connecting::kPending : Connecting::kFailed;
}

// Writable means connected, the exception set means refused.
bool FinishConnect(Socket s, Clock::time_point deadline) {
  const auto sock = static_cast<SOCKET>(s);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock, &writable);
  FD_SET(sock, &failed);
  // The microseconds split into seconds and the remainder; for example 1,500,000 becomes {1,
  // 500000}.
  timeval limit{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  // Winsock ignores the first argument. A result of zero means the time ran out, and there is no
  // retry after a single select.
  if (::select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  if (FD_ISSET(sock, &failed)) return false;
  int err = 0;
  int len = sizeof err;
  return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
}

void CloseSocket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace zelvo::httpsprobe::internal
