#pragma once
// The agent proxy: an HTTP service on a UNIX-domain socket that accepts
// CONNECT requests and relays each one through a tunnel of the server's
// websocket forwarder.
//
// Ownership: the proxy owns the listening descriptor handed to it (closed by
// Shutdown, or when the proxy goes if it never started); it shares the REST
// client and the tunnel io threads. Tunnels live as long as their relay.
// The event loop and the server-call pool are held weakly, since a handler
// or a call that let go of the last owner would end them on one of their
// own threads: their owner keeps them while the proxy serves, and lets the
// pool go before the loop. Make it with NewAgentProxy (what is under way
// keeps it alive).
//
// Thread-safety: every operation may be called from any thread. No client
// and no tunnel has a thread of its own: accepting, reading request heads,
// answering and watching for hang-ups run on the event loop; each tunnel's
// opening (which waits on the server) runs on the server-call pool, as do
// its keepalive calls; both directions of each relay and the websockets run
// on the tunnel io threads. The proxy's lock guards the REST client, the
// open tunnels and the pending requests; it is never held while a tunnel is
// opened, and closing tunnels under it waits for no thread at all.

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

namespace zelvo {
class TaskPool;
}
namespace zelvo::eventloop {
class EventLoop;
}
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
             std::shared_ptr<agent::TunnelIo> io, std::shared_ptr<eventloop::EventLoop> loop,
             std::shared_ptr<TaskPool> calls);
  ~AgentProxy();
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;

  // Logs "Listening for proxy connections on %s" and accepts clients on the
  // event loop until Shutdown or a failure of the listener; returns at once.
  // A shortage of descriptors or memory pauses accepting (5 ms, doubling up
  // to 1 s) instead of ending it. An error when the listener cannot be
  // taken over, or on a second call.
  Status Start();
  // Stops accepting and closes the listener; open tunnels are left to
  // CloseConnections.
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
  // The listening socket on the loop; its pending wait keeps it alive.
  struct Listener;
  // One accepted client, from its request head to the start of its relay.
  class Client;
  void acceptNext(const std::shared_ptr<Listener>& l);
  void acceptReady(const std::shared_ptr<Listener>& l);
  // Serves one request on an accepted client connection; owns `fd`.
  void serve(Listener& l, int fd);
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
  // The open tunnels, each under its own connection: the forwarder may give
  // two of them one ID.
  using Tunnels = std::map<const agent::ProxyConnection*, std::shared_ptr<agent::ProxyConnection>>;
  // Aborts the pending requests and takes the open tunnels out of the table.
  Tunnels takeConnectionsLocked() REQUIRES(m);
  static void shut(const Tunnels& tunnels);
  void addConnection(const std::shared_ptr<agent::ProxyConnection>& conn);
  void removeConnection(const std::shared_ptr<agent::ProxyConnection>& conn);
  void removeConnectOperation(const std::shared_ptr<connectOperation>& op);
  bool peerAllowed(int fd);
  // A tunnel's relay has ended; the last one hands freed memory back to the system.
  void tunnelEnded();

  Mutex m;
  int listenFd_ GUARDED_BY(m);  // until Start hands it to the listener
  std::weak_ptr<Listener> listener_ GUARDED_BY(m);
  bool shutdown_ GUARDED_BY(m) = false;
  const std::string address_;
  std::shared_ptr<const agent::AgentRestClient> restClient_ GUARDED_BY(m);
  Tunnels connections_ GUARDED_BY(m);
  std::list<std::shared_ptr<connectOperation>> operations_ GUARDED_BY(m);
  size_t relaying_ GUARDED_BY(m) = 0;  // Relays with a tunnel
  const std::shared_ptr<agent::TunnelIo> io_;
  const std::weak_ptr<eventloop::EventLoop> loop_;
  const std::weak_ptr<TaskPool> calls_;
  CondVar operationRemoved_;  // with m
};

// Takes over the listening UNIX-domain socket `listener` (its path in
// `address`, for the log): clients are served on `loop`, tunnels opened
// (and kept alive) on `calls` and relayed on `io`. Start begins serving.
std::shared_ptr<AgentProxy> NewAgentProxy(int listener, std::string address,
                                          std::shared_ptr<const agent::AgentRestClient> restClient,
                                          std::shared_ptr<agent::TunnelIo> io,
                                          std::shared_ptr<eventloop::EventLoop> loop, std::shared_ptr<TaskPool> calls);

}  // namespace zelvo::daemon
