// The agent proxy's service on the event loop. Its Asio work lives here and
// in the relay of the proxy connections; nothing of it reaches the header.

#include "zelvo-agent-unix/proxy/agent-proxy.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "lib/base/diaglog.h"
#include "lib/base/escape.h"
#include "lib/base/format.h"
#include "lib/base/task-pool.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/utils/eventloop/event-loop_asio.h"
#include "lib/utils/posix/unix-socket.h"
#include "zelvo-agent-unix/proxy/request-head.h"

namespace zelvo::daemon {
namespace {

namespace asio = boost::asio;
using agent::ProxyConnection;
using ErrorCode = boost::system::error_code;
using Local = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using proxy_internal::HeadFailure;

// How often a client whose tunnel is being opened is looked at again.
constexpr std::chrono::milliseconds kWatchInterval{200};
// Pauses of accepting while descriptors or memory are short.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};
// Request-head bytes taken in one read.
constexpr size_t kHeadReadBytes = 4096;

std::string statusLine(int status, std::string_view reason) { return Format("HTTP/1.1 %d %s\r\n", status, reason); }

// An error reply with a plain-text body of `text` and a line end. The text
// may come from the server or a proxy, and zelvo-nc shows the body on a
// terminal: what would drive it is escaped.
std::string errorReply(int status, std::string_view reason, std::string_view text) {
  const std::string body = EscapeText(text) + "\n";
  return statusLine(status, reason) +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n" +
         Format("Content-Length: %d\r\n", body.size()) + "Connection: close\r\n\r\n" + body;
}

std::string serviceUnavailable(std::string_view text) { return errorReply(503, "Service Unavailable", text); }

// The reply to a head that could not be read; none when the client left or
// took too long.
std::string headFailureReply(HeadFailure failure) {
  switch (failure) {
    case HeadFailure::kMalformed:
      return errorReply(400, "Bad Request", "Bad Request");
    case HeadFailure::kVersion:
      return errorReply(505, "HTTP Version Not Supported", "HTTP Version Not Supported");
    case HeadFailure::kTooLarge:
      return errorReply(431, "Request Header Fields Too Large", "Request Header Fields Too Large");
    case HeadFailure::kClosed:
    case HeadFailure::kTimeout:
      break;
  }
  return "";
}

bool acceptShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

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
                       std::shared_ptr<agent::TunnelIo> io, std::shared_ptr<eventloop::EventLoop> loop,
                       std::shared_ptr<TaskPool> calls)
    : listenFd_(listener),
      address_(std::move(address)),
      restClient_(std::move(restClient)),
      io_(std::move(io)),
      loop_(loop),
      calls_(calls) {}

AgentProxy::~AgentProxy() {
  MutexLock lock(m);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::shared_ptr<AgentProxy> NewAgentProxy(int listener, std::string address,
                                          std::shared_ptr<const agent::AgentRestClient> restClient,
                                          std::shared_ptr<agent::TunnelIo> io,
                                          std::shared_ptr<eventloop::EventLoop> loop, std::shared_ptr<TaskPool> calls) {
  return std::make_shared<AgentProxy>(listener, std::move(address), std::move(restClient), std::move(io),
                                      std::move(loop), std::move(calls));
}

struct AgentProxy::Listener {
  explicit Listener(asio::io_context& c) : ioc(c), strand(asio::make_strand(c)), acceptor(strand), pause(strand) {}
  asio::io_context& ioc;  // the loop's; the pending wait that holds the listener goes with it
  Strand strand;
  Local::acceptor acceptor;
  asio::steady_timer pause;
  std::chrono::milliseconds delay{0};
};

Status AgentProxy::Start() {
  diag::Printf("Listening for proxy connections on %s\n", address_);
  auto loop = loop_.lock();
  if (!loop) return Fail("Cannot serve proxy connections: no event loop");
  std::shared_ptr<Listener> l;
  {
    MutexLock lock(m);
    if (listenFd_ < 0) return Fail("Cannot serve proxy connections: already started");
    try {
      l = std::make_shared<Listener>(loop->core()->ioc);
      // Accepts are made here once the wait says one is ready: a client gone
      // in between must not block the loop.
      const int flags = ::fcntl(listenFd_, F_GETFL);
      if (flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) < 0) throw std::system_error(errno, std::generic_category());
      l->acceptor.assign(Local(), listenFd_);
    } catch (const std::exception& e) {
      return Fail("Cannot serve proxy connections", Error(e.what()));
    }
    listenFd_ = -1;
    listener_ = l;
    if (shutdown_) return {};
  }
  asio::post(l->strand, [self = shared_from_this(), l] { self->acceptNext(l); });
  return {};
}

void AgentProxy::acceptNext(const std::shared_ptr<Listener>& l) {
  if (!l->acceptor.is_open()) return;
  l->acceptor.async_wait(Local::acceptor::wait_read, [self = shared_from_this(), l](ErrorCode ec) {
    if (ec) return;  // closed by Shutdown
    try {
      self->acceptReady(l);
    } catch (const std::exception& e) {
      // Accepting goes on after a pause, as after a shortage.
      diag::Printf("Proxy accept failed: %s\n", e.what());
      l->pause.expires_after(kLastAcceptPause);
      l->pause.async_wait([self, l](ErrorCode e2) {
        if (!e2) self->acceptNext(l);
      });
    }
  });
}

// Accepts what is ready. Out of descriptors or memory: pauses and lets
// tunnels end. Anything else (Shutdown among them) ends the service.
void AgentProxy::acceptReady(const std::shared_ptr<Listener>& l) {
  for (;;) {
    const int fd = ::accept4(l->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      l->delay = std::chrono::milliseconds{0};
      serve(*l, fd);
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return acceptNext(l);
    if (!acceptShortage(err)) {
      ErrorCode ignored;
      l->acceptor.close(ignored);
      return;
    }
    l->delay = l->delay.count() == 0 ? kFirstAcceptPause : std::min(l->delay * 2, kLastAcceptPause);
    l->pause.expires_after(l->delay);
    l->pause.async_wait([self = shared_from_this(), l](ErrorCode ec) {
      if (!ec) self->acceptNext(l);
    });
    return;
  }
}

void AgentProxy::Shutdown() {
  std::shared_ptr<Listener> l;
  {
    MutexLock lock(m);
    shutdown_ = true;
    l = listener_.lock();
  }
  if (!l) return;
  try {
    asio::post(l->strand, [l] {
      ErrorCode ignored;
      l->acceptor.close(ignored);
      l->pause.cancel();
    });
  } catch (const std::exception& e) {
    diag::Printf("Cannot stop accepting proxy connections: %s\n", e.what());
  }
}

void AgentProxy::Stop(std::chrono::milliseconds wait) {
  Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  CloseConnections();
  MutexLock lock(m);
  while (!operations_.empty() && operationRemoved_.WaitUntil(m, deadline)) {
  }
}

void AgentProxy::SetRestClient(std::shared_ptr<const agent::AgentRestClient> restClient) {
  Tunnels closing;
  {
    MutexLock lock(m);
    closing = takeConnectionsLocked();
    restClient_ = std::move(restClient);
  }
  shut(closing);
}

void AgentProxy::CloseConnections() {
  Tunnels closing;
  {
    MutexLock lock(m);
    closing = takeConnectionsLocked();
  }
  shut(closing);
}

AgentProxy::Tunnels AgentProxy::takeConnectionsLocked() {
  for (auto& op : operations_) op->abort();
  return std::exchange(connections_, {});
}

void AgentProxy::shut(const Tunnels& tunnels) {
  // Shut only signals the keepalive timers and shuts the sockets down, and
  // runs out of the lock: a relay that ends as it is shut takes the lock to
  // remove its tunnel, on this thread or an io thread.
  for (auto& [key, conn] : tunnels) conn->Shut();
}

void AgentProxy::addConnection(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(m);
  connections_[conn.get()] = conn;
}

void AgentProxy::removeConnection(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(m);
  connections_.erase(conn.get());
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

// Steps of one client run on its strand, the only one that touches its
// socket and timer; the opening runs on the server-call pool and comes back
// here with its result. The pending steps keep the client alive.
class AgentProxy::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<AgentProxy> proxy, asio::io_context& ioc)
      : proxy_(std::move(proxy)), strand_(asio::make_strand(ioc)), sock_(strand_), timer_(strand_) {}

  // Throws, leaving `fd` to the caller, when the socket cannot be taken over.
  void takeOver(int fd) { sock_.assign(Local(), fd); }

  void start() {
    onStrand([self = shared_from_this()] {
      self->timer_.expires_after(kReadTimeout);
      self->timer_.async_wait([self](ErrorCode ec) {
        // Too slow: closed without a reply, as a client that left.
        if (!ec) self->guarded([&] { self->close(); });
      });
      self->readHead();
    });
  }

 private:
  // Runs `step` now; a step that throws (no memory deep in a library) ends
  // this client only.
  template <typename Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      diag::Printf("Proxy client ended: %s\n", e.what());
      close();
    }
  }
  template <typename Step>
  void onStrand(Step step) {
    asio::post(strand_, [self = shared_from_this(), step = std::move(step)]() mutable { self->guarded(step); });
  }

  void readHead() {
    const size_t had = bytes_.size();
    bytes_.resize(had + kHeadReadBytes);
    sock_.async_read_some(asio::buffer(bytes_.data() + had, kHeadReadBytes),
                          [self = shared_from_this(), had](ErrorCode ec, size_t n) {
                            self->guarded([&] { self->gotHeadBytes(ec, had, n); });
                          });
  }

  void gotHeadBytes(ErrorCode ec, size_t had, size_t n) {
    bytes_.resize(had + n);
    if (ec) return close();  // gone, or closed by the time limit: no reply
    auto end = bounds_.Scan(bytes_);
    if (!end) return replyAndClose(headFailureReply(end.error()));
    if (*end == 0) return readHead();
    timer_.cancel();
    auto head = proxy_internal::ParseRequestHead(std::string_view(bytes_).substr(0, *end));
    if (!head) return replyAndClose(headFailureReply(head.error()));
    rest_ = bytes_.substr(*end);
    bytes_.clear();
    head_ = std::move(*head);
    gotHead();
  }

  // Answers every request but a CONNECT with a target.
  void gotHead() {
    diag::Printf("<PROXY_REQ_CONNECT: %s\n", head_.target);
    if (head_.method != "CONNECT") {
      replyAndClose(statusLine(405, "Method Not Allowed") +
                    "Allow: CONNECT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      diag::Printf(">PROXY_RESP_CONNECT: %s\n", "Method Not Allowed");
      return;
    }
    if (head_.target.empty()) {
      replyAndClose(errorReply(400, "Bad Request", "Bad Request"));
      diag::Printf(">PROXY_RESP_CONNECT: %s\n", "Bad Request");
      return;
    }
    open();
  }

  // Pending until the refusal is answered, so the end of the process can
  // wait for that answer.
  void open() {
    pending_ = std::make_shared<PendingConnect>(*proxy_);
    auto pool = proxy_->calls_.lock();
    const bool queued =
        pool && pool->Submit([self = shared_from_this(), target = head_.target, pending = pending_] {
          self->openOnPool(target, *pending);
        });
    if (!queued) return refuse(kPoolFull);
    watch();
  }

  // On the pool: the opening waits on the server (up to the forwarder's
  // handshake and answer limits).
  void openOnPool(const std::string& target, const PendingConnect& pending) {
    std::expected<std::shared_ptr<ProxyConnection>, TunnelRefusal> opened;
    try {
      opened = proxy_->openTunnel(target, pending);
    } catch (const std::exception& e) {
      opened = std::unexpected(TunnelRefusal{e.what(), e.what()});
    }
    onStrand([self = shared_from_this(), opened = std::move(opened)]() mutable { self->opened(std::move(opened)); });
  }

  // While the tunnel is being opened: when the client hangs up, the opening
  // is given up, so no tunnel is opened for nobody. Only a full hang-up
  // counts: a client that only ends its sending side may still want the
  // target's bytes.
  void watch() {
    timer_.expires_after(kWatchInterval);
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec || !self->pending_) return;
      self->guarded([&] {
        if (!posix::PeerHungUp(self->sock_.native_handle())) return self->watch();
        self->left_ = true;
        self->pending_->op->abort();
      });
    });
  }

  void opened(std::expected<std::shared_ptr<ProxyConnection>, TunnelRefusal> tunnel) {
    timer_.cancel();
    if (!tunnel && left_) {
      diag::Printf(">PROXY_RESP_CONNECT: %s\n", "client left before the tunnel opened");
      return close();
    }
    if (!tunnel) return refuse(tunnel.error());
    relay(std::move(*tunnel));
  }

  void refuse(const TunnelRefusal& why) {
    replyAndClose(serviceUnavailable(why.body));
    diag::Printf(">PROXY_RESP_CONNECT: %s\n", why.logged);
  }

  // From here on, however the relay ends, the tunnel is removed when it does.
  void relay(std::shared_ptr<ProxyConnection> conn) {
    int fd = -1;
    try {
      fd = sock_.release();
    } catch (const std::exception& e) {
      conn->Shut();
      proxy_->removeConnection(conn);
      return refuse(TunnelRefusal{e.what(), e.what()});
    }
    auto ended = [proxy = proxy_, conn]() mutable {
      proxy->removeConnection(conn);
      conn.reset();
      proxy->tunnelEnded();
    };
    {
      MutexLock lock(proxy_->m);
      ++proxy_->relaying_;
    }
    pending_.reset();
    // The reply goes first; the bytes that came after the request head go
    // first into the tunnel.
    auto relayed = agent::RelayTunnel(proxy_->io_, conn, fd, Format("%s 200 OK\r\n\r\n", head_.version),
                                      std::move(rest_), ended);
    if (relayed) {
      diag::Printf(">PROXY_RESP_CONNECT: connected to %s\n", head_.target);
      return;
    }
    conn->Shut();
    ended();
    // The socket is off the loop now: a best-effort reply, small enough for
    // any socket buffer.
    const std::string text = "cannot relay the tunnel: " + relayed.error().Message();
    const std::string reply = serviceUnavailable(text);
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    diag::Printf(">PROXY_RESP_CONNECT: %s\n", text);
  }

  // Writes `reply` (none: nothing) and closes; a pending request is done
  // once its answer is out.
  void replyAndClose(std::string reply) {
    if (reply.empty()) return close();
    reply_ = std::move(reply);
    asio::async_write(sock_, asio::buffer(reply_), [self = shared_from_this()](ErrorCode, size_t) {
      self->guarded([&] { self->close(); });
    });
  }

  void close() {
    pending_.reset();
    timer_.cancel();
    ErrorCode ignored;
    sock_.shutdown(Local::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  static inline const TunnelRefusal kPoolFull{"too many tunnels are being opened; try again later",
                                              "too many tunnels are being opened"};

  const std::shared_ptr<AgentProxy> proxy_;
  Strand strand_;
  Local::socket sock_;
  asio::steady_timer timer_;  // the head's time limit, then the hang-up watch
  proxy_internal::HeadBounds bounds_;
  std::string bytes_;  // the head as it arrives
  proxy_internal::RequestHead head_;
  std::string rest_;  // what came after the head
  std::string reply_;
  std::shared_ptr<PendingConnect> pending_;  // shared with the opening under way
  bool left_ = false;                        // the client hung up while its tunnel was being opened
};

void AgentProxy::serve(Listener& l, int fd) {
  if (!peerAllowed(fd)) {
    ::close(fd);
    return;
  }
  // No memory for this client: it is closed, the others are still served.
  std::shared_ptr<Client> client;
  try {
    client = std::make_shared<Client>(shared_from_this(), l.ioc);
    client->takeOver(fd);
  } catch (const std::exception& e) {
    diag::Printf("Cannot serve a proxy client: %s\n", e.what());
    ::close(fd);
    return;
  }
  try {
    client->start();
  } catch (const std::exception& e) {  // the socket, and with it the descriptor, goes with the client
    diag::Printf("Cannot serve a proxy client: %s\n", e.what());
  }
}

}  // namespace zelvo::daemon
