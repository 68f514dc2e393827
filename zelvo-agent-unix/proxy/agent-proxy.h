#pragma once
// The agent proxy: an HTTP service on a UNIX-domain socket that accepts
// CONNECT requests and relays each one through a tunnel of the server's
// websocket forwarder.
//
// Ownership: the proxy owns the listening descriptor handed to it and closes
// it when destroyed; it shares the REST client. Tunnels live as long as
// their relay. Make it with NewAgentProxy (the client tasks keep it alive).
//
// Thread-safety: every operation may be called from any thread. Serve runs
// the accept loop on the caller's thread until Shutdown; each client gets a
// task of its own and each tunnel one more for its upload direction; the
// tunnels' websockets run on the shared io threads handed over. The
// proxy's lock guards the REST client, the open tunnels and the pending
// requests; it is never held while a tunnel is opened, and closing tunnels
// under it never waits for a keepalive call.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace zelvo::agent {
class AgentRestClient;
class OpeningCancel;
class ProxyConnection;
class TunnelIo;
}  // namespace zelvo::agent

namespace zelvo::daemon {

// A CONNECT request while its tunnel is being opened. Aborting it also gives
// up the opening, so a request waiting for the forwarder ends at once.
class connectOperation {
 public:
  connectOperation();
  void abort();
  bool isAborted();
  const std::shared_ptr<agent::OpeningCancel>& opening() const { return opening_; }

 private:
  Mutex m;
  bool aborted GUARDED_BY(m) = false;
  const std::shared_ptr<agent::OpeningCancel> opening_;
};

class AgentProxy : public std::enable_shared_from_this<AgentProxy> {
 public:
  // Bound on reading a whole request head; a connection taken over for a
  // tunnel has no time limit.
  static constexpr std::chrono::seconds kReadTimeout{10};

  // Use NewAgentProxy.
  AgentProxy(int listener, std::string address, std::shared_ptr<const agent::AgentRestClient> restClient,
             std::shared_ptr<agent::TunnelIo> io);
  ~AgentProxy();
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;

  // Logs "Listening for proxy connections on %s" and accepts clients until
  // Shutdown or a failure of the listener.
  void Serve();
  // Makes Serve return; open tunnels are left to CloseConnections.
  void Shutdown();
  // Closes every tunnel and aborts pending requests, then uses `restClient`
  // (none: the service is unavailable).
  void SetRestClient(std::shared_ptr<const agent::AgentRestClient> restClient);
  // Closes every tunnel and aborts every pending request.
  void CloseConnections();
  // For the end of the process: Shutdown, CloseConnections, then waits up to
  // `wait` until every aborted request has been answered.
  void Stop(std::chrono::milliseconds wait);

 private:
  // Serves one request on an accepted client connection; owns `fd`.
  void agentProxyHandler(int fd);
  // Why a CONNECT got no tunnel: the 503 reply's text and the log's.
  struct TunnelRefusal {
    std::string body;
    std::string logged;
  };
  // A CONNECT request filed among the pending ones for its scope: from before
  // its tunnel is opened until the tunnel is filed or the refusal answered.
  class PendingConnect;
  // Opens the tunnel to `target` for the pending request; the tunnel is filed
  // among the open ones.
  std::expected<std::shared_ptr<agent::ProxyConnection>, TunnelRefusal> openTunnel(const std::string& target,
                                                                                   const PendingConnect& pending);
  void closeConnectionsLocked() REQUIRES(m);
  void addConnection(const std::shared_ptr<agent::ProxyConnection>& conn);
  void removeConnection(const std::shared_ptr<agent::ProxyConnection>& conn);
  void removeConnectOperation(const std::shared_ptr<connectOperation>& op);
  bool peerAllowed(int fd);
  // A tunnel's relay has ended; the last one hands freed memory back to the system.
  void tunnelEnded();

  Mutex m;
  int listener_;
  const std::string address_;
  std::shared_ptr<const agent::AgentRestClient> restClient_ GUARDED_BY(m);
  std::map<std::string, std::shared_ptr<agent::ProxyConnection>> connections_ GUARDED_BY(m);
  std::list<std::shared_ptr<connectOperation>> operations_ GUARDED_BY(m);
  size_t relaying_ GUARDED_BY(m) = 0;  // Relays with a tunnel
  const std::shared_ptr<agent::TunnelIo> io_;
  CondVar operationRemoved_;  // with m
};

// Takes over the listening UNIX-domain socket `listener` (its path in
// `address`, for the log); tunnels run on `io`.
std::shared_ptr<AgentProxy> NewAgentProxy(int listener, std::string address,
                                          std::shared_ptr<const agent::AgentRestClient> restClient,
                                          std::shared_ptr<agent::TunnelIo> io);

}  // namespace zelvo::daemon
