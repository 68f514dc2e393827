/*
 * Decides TCP reachability by trying each resolved address in turn through the platform shim. All
 * attempts share one deadline, and every socket is closed once its outcome is known, even on
 * success.
 */
#include "lib/utils/httpsprobe/tcp_internal.h"

namespace zelvo::httpsprobe::internal {

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  if (!SocketsReady()) return false;
  const std::vector<Address> addresses = ResolveStream(host, port);
  const auto deadline = Clock::now() + timeout;
  for (const Address& address : addresses) {
    const Socket s = OpenSocket(address);
    if (s == kNoSocket) continue;
    const Connecting started = StartConnect(s, address);
    const bool ok =
        started == Connecting::kConnected || (started == Connecting::kPending && FinishConnect(s, deadline));
    CloseSocket(s);
    if (ok) return true;
    // Stops before trying further addresses once the shared time is spent.
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace zelvo::httpsprobe::internal
