#include "zelvo-agent-unix/proxy/agent-proxy.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/escape.h"
#include "lib/base/format.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/utils/posix/unix-socket.h"
#include "zelvo-agent-unix/proxy/request-head.h"

namespace zelvo::daemon {
namespace {

using agent::ProxyConnection;
using proxy_internal::HeadFailure;

// Relay pieces: big enough for throughput, small enough that a stalled side
// holds back at most one of them.
constexpr size_t kRelayBufferBytes = 64u << 10;
// How often the watch of a client whose tunnel is being opened looks again
// whether the opening is over.
constexpr int kWatchPollMs = 200;

// The client's side of a tunnel. Close shuts the socket down, which wakes a
// read blocked in the other direction; the descriptor is closed when both
// directions have let go of it.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd), in_(fd) {}
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  Result<size_t> Read(std::span<uint8_t> buf) { return in_.Read(buf); }
  Result<size_t> Write(secsh::ByteView bytes) {
    if (const int err = posix::SendAll(fd_, secsh::AsText(bytes)); err != 0) return Fail(StrError(err));
    return bytes.size();
  }
  Status Close() {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
  agent::FdStream in_;  // holds no state: a Read may run while the other direction writes
  std::atomic<bool> closed_{false};
};

// Copies until the source ends or a read or write fails, then closes the
// destination and the source. Each write completes before the next read, so
// a side that stops reading holds the other one back.
template <typename Src, typename Dst>
void forward(Src& src, Dst& dst, std::string_view first = {}) {
  // However the copy ends, both ends are closed: the other direction must
  // not wait for ever on a tunnel that this one gave up.
  try {
    bool ok = first.empty() || dst.Write(secsh::AsBytes(first)).has_value();
    std::vector<uint8_t> buf(ok ? kRelayBufferBytes : 0);
    while (ok) {
      auto n = src.Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      ok = dst.Write(secsh::ByteView(buf.data(), *n)).has_value();
    }
  } catch (const std::exception& e) {
    diag::Printf("Tunnel relay ended: %s\n", e.what());
  }
  (void)dst.Close();
  (void)src.Close();
}

// One client and, once opened, its tunnel. Both directions of the relay hold
// it; whichever lets go last hands the tunnel to `ended`, which removes it.
struct Relay {
  std::shared_ptr<RawConn> client;
  std::shared_ptr<ProxyConnection> conn;
  std::function<void(std::shared_ptr<ProxyConnection>)> ended;
  ~Relay() {
    client.reset();
    if (ended) ended(std::move(conn));
  }
};

std::string statusLine(int status, std::string_view reason) { return Format("HTTP/1.1 %d %s\r\n", status, reason); }

// An error reply with a plain-text body of `text` and a line end. The text
// may come from the server or a proxy, and zelvo-nc shows the body on a
// terminal: what would drive it is escaped.
void replyError(RawConn& client, int status, std::string_view reason, std::string_view text) {
  const std::string body = EscapeText(text) + "\n";
  std::string reply = statusLine(status, reason) +
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "X-Content-Type-Options: nosniff\r\n" +
                      Format("Content-Length: %d\r\n", body.size()) + "Connection: close\r\n\r\n" + body;
  (void)client.Write(secsh::AsBytes(reply));
}

// Watches a client while its tunnel is being opened (up to the forwarder's
// handshake and answer limits): when the client hangs up, the opening is
// given up, so no tunnel is opened for nobody. Only a full hang-up counts: a
// client that only ends its sending side may still want the target's bytes.
class HangUpWatch {
 public:
  HangUpWatch(std::shared_ptr<RawConn> client, std::shared_ptr<connectOperation> op)
      : state_(std::make_shared<State>()) {
    // Without its watch the request is still served; only a hang-up goes unnoticed.
    (void)StartTask("proxy client watch task", [state = state_, client = std::move(client), op = std::move(op)] {
      while (!state->done.load()) {
        if (posix::PeerHungUp(client->fd(), kWatchPollMs)) {
          state->left.store(true);
          op->abort();
          return;
        }
      }
    });
  }
  ~HangUpWatch() { state_->done.store(true); }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  bool ClientLeft() const { return state_->left.load(); }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::atomic<bool> left{false};
  };
  std::shared_ptr<State> state_;
};

void replyHeadFailure(RawConn& client, HeadFailure failure) {
  switch (failure) {
    case HeadFailure::kMalformed:
      replyError(client, 400, "Bad Request", "Bad Request");
      break;
    case HeadFailure::kVersion:
      replyError(client, 505, "HTTP Version Not Supported", "HTTP Version Not Supported");
      break;
    case HeadFailure::kTooLarge:
      replyError(client, 431, "Request Header Fields Too Large", "Request Header Fields Too Large");
      break;
    case HeadFailure::kClosed:
    case HeadFailure::kTimeout:
      break;
  }
}

}  // namespace

connectOperation::connectOperation() : opening_(std::make_shared<agent::OpeningCancel>()) {}

void connectOperation::abort() {
  {
    MutexLock lock(m);
    aborted = true;
  }
  opening_->Cancel();
}

bool connectOperation::isAborted() {
  MutexLock lock(m);
  return aborted;
}

AgentProxy::AgentProxy(int listener, std::string address, std::shared_ptr<const agent::AgentRestClient> restClient,
                       std::shared_ptr<agent::TunnelIo> io)
    : listener_(listener), address_(std::move(address)), restClient_(std::move(restClient)), io_(std::move(io)) {}

AgentProxy::~AgentProxy() {
  if (listener_ >= 0) ::close(listener_);
}

std::shared_ptr<AgentProxy> NewAgentProxy(int listener, std::string address,
                                          std::shared_ptr<const agent::AgentRestClient> restClient,
                                          std::shared_ptr<agent::TunnelIo> io) {
  return std::make_shared<AgentProxy>(listener, std::move(address), std::move(restClient), std::move(io));
}

void AgentProxy::Serve() {
  diag::Printf("Listening for proxy connections on %s\n", address_);
  const auto serve = [this](int fd) {
    // Refused (no task, no memory for it): this client is closed, the others
    // are still served.
    try {
      if (StartTask("proxy client task", [self = shared_from_this(), fd] { self->agentProxyHandler(fd); })) return;
    } catch (const std::exception& e) {
      diag::Printf("Cannot start proxy client task: %s\n", e.what());
    }
    ::close(fd);
  };
  // Out of descriptors or memory: back off and let tunnels end. Anything
  // else (Shutdown among them) ends the service.
  const auto failed = [](int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; };
  posix::AcceptLoop(listener_, serve, failed);
}

void AgentProxy::Shutdown() { ::shutdown(listener_, SHUT_RDWR); }

void AgentProxy::Stop(std::chrono::milliseconds wait) {
  Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock lock(m);
  closeConnectionsLocked();
  while (!operations_.empty() && operationRemoved_.WaitUntil(m, deadline)) {
  }
}

void AgentProxy::SetRestClient(std::shared_ptr<const agent::AgentRestClient> restClient) {
  MutexLock lock(m);
  closeConnectionsLocked();
  restClient_ = std::move(restClient);
}

void AgentProxy::CloseConnections() {
  MutexLock lock(m);
  closeConnectionsLocked();
}

void AgentProxy::closeConnectionsLocked() {
  // Close only signals the keepalive tasks and shuts the sockets down: no
  // server call is waited for here.
  for (auto& [id, conn] : connections_) (void)conn->Close();
  connections_.clear();
  for (auto& op : operations_) op->abort();
}

void AgentProxy::addConnection(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(m);
  connections_[conn->ID()] = conn;
}

void AgentProxy::removeConnection(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(m);
  // Only this tunnel's own entry: a later tunnel may have been filed under the same ID.
  if (auto it = connections_.find(conn->ID()); it != connections_.end() && it->second == conn) connections_.erase(it);
}

void AgentProxy::removeConnectOperation(const std::shared_ptr<connectOperation>& op) {
  MutexLock lock(m);
  for (auto it = operations_.begin(); it != operations_.end(); ++it) {
    if (*it == op) {
      operations_.erase(it);
      operationRemoved_.NotifyAll();
      return;
    }
  }
}

bool AgentProxy::peerAllowed(int fd) {
  auto peer = posix::PeerCredentials(fd);
  if (!peer) {
    diag::Printf("Proxy connection refused: peer credentials unavailable: %s\n", StrError(peer.error()));
    return false;
  }
  if (posix::PeerIsUserOrRoot(*peer)) return true;
  diag::Printf("Proxy connection refused: peer uid %d (pid %d) is not the agent's user\n", peer->uid, peer->pid);
  return false;
}

namespace {

// Reads the request head and answers every request but a CONNECT with a
// target; none for those.
std::optional<proxy_internal::RequestHead> readConnect(RawConn& client, std::string& rest) {
  auto head =
      proxy_internal::ReadRequestHead(client.fd(), std::chrono::steady_clock::now() + AgentProxy::kReadTimeout, rest);
  if (!head) {
    replyHeadFailure(client, head.error());
    return std::nullopt;
  }
  diag::Printf("<PROXY_REQ_CONNECT: %s\n", head->target);
  if (head->method != "CONNECT") {
    const std::string reply =
        statusLine(405, "Method Not Allowed") + "Allow: CONNECT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)client.Write(secsh::AsBytes(reply));
    diag::Printf(">PROXY_RESP_CONNECT: %s\n", "Method Not Allowed");
    return std::nullopt;
  }
  if (head->target.empty()) {
    replyError(client, 400, "Bad Request", "Bad Request");
    diag::Printf(">PROXY_RESP_CONNECT: %s\n", "Bad Request");
    return std::nullopt;
  }
  return std::move(*head);
}

// Answers the CONNECT, then copies both ways until either side ends; the
// bytes that came after the request head go first. The upload's task is
// started before the answer, so a client that cannot have one is refused
// with a reason instead of an open tunnel that ends at once.
void relay(std::shared_ptr<Relay> tunnel, const proxy_internal::RequestHead& head, std::string rest) {
  RawConn& client = *tunnel->client;
  ProxyConnection& conn = *tunnel->conn;
  if (!StartTask("tunnel upload task",
                 [tunnel, first = std::move(rest)] { forward(*tunnel->client, *tunnel->conn, first); })) {
    (void)conn.Close();
    replyError(client, 503, "Service Unavailable", "cannot start the tunnel's upload task");
    diag::Printf(">PROXY_RESP_CONNECT: %s\n", "cannot start the tunnel's upload task");
    return;
  }
  if (!client.Write(secsh::AsBytes(Format("%s 200 OK\r\n\r\n", head.version)))) {
    (void)conn.Close();
    (void)client.Close();
    return;
  }
  diag::Printf(">PROXY_RESP_CONNECT: connected to %s\n", head.target);
  forward(conn, client);
}

}  // namespace

class AgentProxy::PendingConnect {
 public:
  explicit PendingConnect(AgentProxy& proxy) : op(std::make_shared<connectOperation>()), proxy_(proxy) {
    MutexLock lock(proxy_.m);
    restClient = proxy_.restClient_;
    proxy_.operations_.push_back(op);
  }
  ~PendingConnect() { proxy_.removeConnectOperation(op); }
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;

  const std::shared_ptr<connectOperation> op;
  std::shared_ptr<const agent::AgentRestClient> restClient;  // as it was when the request came

 private:
  AgentProxy& proxy_;
};

std::expected<std::shared_ptr<ProxyConnection>, AgentProxy::TunnelRefusal> AgentProxy::openTunnel(
    const std::string& target, const PendingConnect& pending) {
  if (!pending.restClient) return std::unexpected(TunnelRefusal{"Service not available", "Service Unavailable"});
  agent::ProxyConnectionOptions options;
  options.cancel = pending.op->opening();
  options.io = io_;
  auto tunnel = agent::NewProxyConnection(pending.restClient, target, options);
  if (!tunnel && pending.op->isAborted()) return std::unexpected(TunnelRefusal{"aborted", "aborted"});
  if (!tunnel) return std::unexpected(TunnelRefusal{tunnel.error().Message(), tunnel.error().Message()});
  addConnection(*tunnel);
  if (pending.op->isAborted()) {
    (void)(*tunnel)->Close();
    removeConnection(*tunnel);
    return std::unexpected(TunnelRefusal{"aborted", "aborted"});
  }
  return std::move(*tunnel);
}

void AgentProxy::tunnelEnded() {
  bool last = false;
  {
    MutexLock lock(m);
    last = --relaying_ == 0;
  }
  // A burst of tunnels leaves its buffers free but mapped until then.
  if (last) ::malloc_trim(0);
}

// Runs as its own task, whose guard ends only this client when a library throws.
void AgentProxy::agentProxyHandler(int fd) {
  auto client = std::make_shared<RawConn>(fd);
  if (!peerAllowed(fd)) return;
  std::string rest;
  const auto head = readConnect(*client, rest);
  if (!head) return;
  auto tunnel = std::make_shared<Relay>();
  tunnel->client = std::move(client);
  {
    // Pending until the refusal is answered, so the end of the process can
    // wait for that answer.
    const PendingConnect pending(*this);
    const HangUpWatch watch(tunnel->client, pending.op);
    std::expected<std::shared_ptr<ProxyConnection>, TunnelRefusal> opened;
    try {
      opened = openTunnel(head->target, pending);
    } catch (const std::exception& e) {
      opened = std::unexpected(TunnelRefusal{e.what(), e.what()});
    }
    if (!opened && watch.ClientLeft()) {
      diag::Printf(">PROXY_RESP_CONNECT: %s\n", "client left before the tunnel opened");
      return;
    }
    if (!opened) {
      replyError(*tunnel->client, 503, "Service Unavailable", opened.error().body);
      diag::Printf(">PROXY_RESP_CONNECT: %s\n", opened.error().logged);
      return;
    }
    // From here on, however the relay ends, the tunnel is removed when its
    // last direction lets go of it.
    tunnel->conn = std::move(*opened);
    tunnel->ended = [self = shared_from_this()](std::shared_ptr<ProxyConnection> conn) {
      self->removeConnection(conn);
      conn.reset();
      self->tunnelEnded();
    };
    MutexLock lock(m);
    ++relaying_;
  }
  relay(std::move(tunnel), *head, std::move(rest));
}

}  // namespace zelvo::daemon
