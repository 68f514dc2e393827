#pragma once
// Byte streams to target hosts behind a network extender, through the
// server's websocket forwarder.
//
// A `ProxyConnection` is one websocket to the forwarder, opened with a
// forward request naming the target and carrying the user's access token;
// after the forwarder's answer every binary message is a piece of the
// tunnel's byte stream. While it is open a keepalive task posts to the
// server every 30 seconds (counted from the end of the previous call).
//
// Thread-safety: one Read and one Write may run at once (concurrent calls of
// the same kind take turns); Close and Shut may come from any thread at any
// time, also while a Read or Write blocks, which then fails. Every socket
// operation runs on the shared io threads of a `TunnelIo`, one at a time
// per connection, so the TLS stream is never touched by two threads; Read
// and Write wait for it on the calling thread, AsyncRead and AsyncWrite do
// not. RelayTunnel runs both directions of a tunnel on those threads, so a
// relayed tunnel holds no thread at all. The keepalive timer runs there too;
// each keepalive call runs on the server-call pool handed over (without
// one, on a short-lived task of its own) and is never waited for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo {
class TaskPool;
}

namespace zelvo::agent {

class AgentRestClient;

namespace proxyconn_internal {
class WebSocket;
}

// The io threads that every tunnel's websocket and keepalive timer run on: a
// small fixed pool, so that an open tunnel holds no thread of its own here.
// The program makes it at start-up and hands it to whoever opens tunnels;
// each tunnel keeps it alive. A pool thread only ever waits for its sockets
// and timers: names are looked up on the io context's one resolver thread,
// results awaited by the calling threads.
// Thread-safe. The destructor lets the pool finish what is queued and joins
// its threads; a lookup that a name server stalls holds it until the system
// resolver gives up.
class TunnelIo {
 public:
  static constexpr int kDefaultThreads = 2;
  // Starts the pool with its threads and the descriptors of its reactor, so
  // that no tunnel needs them later.
  static Result<std::shared_ptr<TunnelIo>> Start(int threads = kDefaultThreads);
  ~TunnelIo();
  TunnelIo(const TunnelIo&) = delete;
  TunnelIo& operator=(const TunnelIo&) = delete;

  // For the websocket: the io context, shared with what runs on it.
  struct Core;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit TunnelIo(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

// Lets another thread give up a NewProxyConnection under way: Cancel closes
// the websocket being opened, so a wait for the forward response ends at
// once, and an opening that reaches its websocket after Cancel fails there.
// Thread-safe; Cancel may be repeated.
class OpeningCancel {
 public:
  void Cancel();
  // For NewProxyConnection: the websocket that Cancel closes (null once the
  // opening is over); false when Cancel came first.
  bool Attach(proxyconn_internal::WebSocket* ws);

 private:
  Mutex m_;
  bool cancelled_ GUARDED_BY(m_) = false;
  proxyconn_internal::WebSocket* ws_ GUARDED_BY(m_) = nullptr;
};

// Bound on the whole opening of the websocket: resolving, connecting, the
// proxy's CONNECT, the TLS and the websocket handshakes.
inline constexpr std::chrono::milliseconds kForwarderHandshakeTimeout{5000};
// Bound on the wait for the forwarder's answer to the forward request.
inline constexpr std::chrono::milliseconds kForwardResponseTimeout{30000};
// How long opening a tunnel may take past the login check: zelvo-nc waits
// at least this long for the agent proxy's reply.
inline constexpr std::chrono::milliseconds kMaxTunnelOpening = kForwarderHandshakeTimeout + kForwardResponseTimeout;

struct ProxyConnectionOptions {
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds handshake_timeout = kForwarderHandshakeTimeout;
  std::chrono::milliseconds response_timeout = kForwardResponseTimeout;
  // None: the opening cannot be given up.
  std::shared_ptr<OpeningCancel> cancel;
  // Where the websocket and its keepalive timer run; required.
  std::shared_ptr<TunnelIo> io;
  // Where each keepalive call runs; it must outlive the connection's calls.
  // None: a short-lived task per call.
  std::shared_ptr<TaskPool> calls;
};

// The handle of a connection's keepalive: a timer on the tunnel io threads
// whose expiry hands the keepalive call to the server-call pool (without
// one, to a task of its own), and after the call the next wait. Stopping
// never blocks and may be repeated; a keepalive call under way finishes
// first. A call that the pool refuses or that cannot get a task is skipped
// (logged) and the next one comes an interval later.
class authTokenUpdater {
 public:
  authTokenUpdater();
  // False when the timer cannot be made.
  bool start(const std::shared_ptr<TunnelIo>& io, const std::shared_ptr<TaskPool>& calls,
             const std::shared_ptr<const AgentRestClient>& restClient, std::string id,
             std::chrono::milliseconds interval);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class ProxyConnection {
 public:
  // Made by NewProxyConnection.
  ProxyConnection(std::string id, std::unique_ptr<proxyconn_internal::WebSocket> ws,
                  std::shared_ptr<const AgentRestClient> restClient);
  ~ProxyConnection();
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // The connection ID that the forwarder assigned.
  const std::string& ID() const { return ID_; }

  // Bytes of the tunnel, at most buffer.size(); 0 for an empty piece (not the
  // end). Errors: "Read error: ..." (a closed connection among them).
  Result<size_t> Read(std::span<uint8_t> buffer);
  // Sends all the bytes as one message. Errors: "Write error: ...".
  Result<size_t> Write(ByteView bytes);
  // As Read and Write, without waiting: `done` runs once on an io thread
  // with what Read or Write would give (AsyncRead may run it at once, on the
  // calling thread, with bytes of a message already in hand). `buffer` and
  // `bytes` and the connection must stay valid until then; not to be mixed
  // with a Read or Write under way.
  void AsyncRead(std::span<uint8_t> buffer, std::move_only_function<void(Result<size_t>)> done);
  void AsyncWrite(ByteView bytes, std::move_only_function<void(Result<size_t>)> done);
  // Stops the keepalive task and closes the network connection under the
  // websocket, without a closing handshake; a relay of the tunnel ends at
  // once. A second call reports the connection's close error.
  Status Close();
  // As Close, without waiting for the io threads: for them, and for callers
  // that hold a lock that they may take.
  void Shut();

  // False when the keepalive cannot start.
  bool startKeepAlive(const std::shared_ptr<TunnelIo>& io, const std::shared_ptr<TaskPool>& calls,
                      std::chrono::milliseconds interval);
  // For RelayTunnel: `hook` runs (once, on the closing thread, never under a
  // lock of the connection) when Close or Shut comes; false, and `hook`
  // dropped, when one came already.
  bool onClose(std::move_only_function<void()> hook);

 private:
  // What Close and Shut share: the keepalive stops and the relay's hook runs.
  void closing();

  std::string ID_;
  // Readers take turns on readM_, writers on writeM_; the websocket itself
  // lets one reader and one writer run at once. Never held together.
  Mutex readM_;
  Mutex writeM_;
  std::unique_ptr<proxyconn_internal::WebSocket> ws_;
  Bytes data_ GUARDED_BY(readM_);  // the last message's bytes from dataPos_ on are unread
  size_t dataPos_ GUARDED_BY(readM_) = 0;
  std::shared_ptr<const AgentRestClient> restClient_;
  authTokenUpdater atu_;
  Mutex closeM_;
  bool closed_ GUARDED_BY(closeM_) = false;
  std::move_only_function<void()> closeHook_ GUARDED_BY(closeM_);
};

// Opens a tunnel to `target` (the text of the CONNECT request) for the user
// logged in through `restClient`. On error nothing stays open.
Result<std::shared_ptr<ProxyConnection>> NewProxyConnection(const std::shared_ptr<const AgentRestClient>& restClient,
                                                            std::string_view target,
                                                            const ProxyConnectionOptions& options = {});

// Relays between the tunnel and the connected stream socket `fd` on the
// io threads of `io`, in pieces of 64 KiB: `toClient` goes to the socket
// before anything of the tunnel, `toTunnel` to the tunnel before anything of
// the socket. Each write completes before its direction reads again, so a
// side that stops reading holds the other one back; empty tunnel pieces are
// skipped. When either direction ends, or the connection is closed, both
// ends are closed, and once both directions have stopped `ended` runs, once,
// on an io thread. On success the relay owns `fd`; on error (the socket
// cannot be taken over) `fd` is the caller's still and `ended` never runs.
Status RelayTunnel(const std::shared_ptr<TunnelIo>& io, std::shared_ptr<ProxyConnection> conn, int fd,
                   std::string toClient, std::string toTunnel, std::move_only_function<void()> ended);

// The forwarder's websocket URL for a server base URL: "ws" and the base URL
// without its leading "http", then "/ssh-proxy/api/v1/ws/forwarder".
std::string ForwarderURL(std::string_view baseURL);

}  // namespace zelvo::agent
