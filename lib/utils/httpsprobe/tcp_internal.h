#pragma once
// The probe's bare TCP connect: one loop over the host's addresses (tcp.cpp)
// on the small socket shim below, whose system calls each platform gives
// (tcp_posix.cpp, tcp_win32.cpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/bytes.h"

namespace zelvo::httpsprobe::internal {

// True when a TCP connection to one of the host's addresses and the port
// opens within `timeout` (all addresses together); an empty host is the
// loopback address.
bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

// The socket shim.
using Clock = std::chrono::steady_clock;

// One address the resolver gave for a stream connection.
struct Address {
  int family = 0;
  int type = 0;
  int protocol = 0;
  Bytes socketAddress;  // as long as the resolver made it
};

// The socket library is ready for use (started once for the process).
bool SocketsReady();
// The addresses of `host` (empty: the loopback address) and `port` for a
// stream connection, in the resolver's order; none when it cannot resolve them.
std::vector<Address> ResolveStream(const std::string& host, const std::string& port);

// ResolveStream with the resolver both platforms have: `AddrInfo` is their
// `addrinfo`, and getaddrinfo and freeaddrinfo are found beside it where the
// platform's file instantiates this, so this header needs no socket header.
// `family` and `type` are AF_UNSPEC and SOCK_STREAM.
template <typename AddrInfo>
std::vector<Address> ResolveWith(const std::string& host, const std::string& port, int family, int type) {
  AddrInfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  AddrInfo* list = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  const std::unique_ptr<AddrInfo, void (*)(AddrInfo*)> guard(list, [](AddrInfo* l) { freeaddrinfo(l); });
  std::vector<Address> out;
  for (const AddrInfo* ai = list; ai; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol, Bytes(bytes, bytes + ai->ai_addrlen)});
  }
  return out;
}

// A socket as the platform names it (a descriptor or a SOCKET).
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket for `address` that programs started later do not inherit;
// kNoSocket when none can be made.
Socket OpenSocket(const Address& address);
enum class Connecting { kConnected, kPending, kFailed };
// Starts a connect without waiting for it.
Connecting StartConnect(Socket s, const Address& address);
// Waits until `deadline` for the pending connect on `s`: true once it has
// connected, false when it failed or the time ran out.
bool FinishConnect(Socket s, Clock::time_point deadline);
void CloseSocket(Socket s);

}  // namespace zelvo::httpsprobe::internal
