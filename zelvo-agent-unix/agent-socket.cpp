// The one file of the daemon that sees Asio for the agent socket.

#include "zelvo-agent-unix/agent-socket.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/utils/eventloop/event-loop_asio.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "zelvo-agent-unix/connection.h"

namespace zelvo::daemon {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using ErrorCode = boost::system::error_code;

std::atomic<int> activeConnections{0};
constexpr size_t kBufferBytes = 4 + agent::kFrameBufferSize;

// One client of the agent socket. Its handlers never overlap: a read, a
// request on the pool or a write is under way at a time, each started by the
// end of the one before, so the connection needs no lock of its own. Each
// keeps the connection alive until it has run.
class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
 public:
  AgentConnection(Local::socket socket, agent::Context keyring, std::shared_ptr<TaskPool> calls)
      : socket_(std::move(socket)), keyring_(std::move(keyring)), calls_(std::move(calls)) {
    ++activeConnections;
    const int fd = socket_.native_handle();
    // A client that has hung up cannot take an answer: the server calls made
    // only to answer it stop, and so does the work for it.
    keyring_.SetClientGone([fd] { return posix::PeerHungUp(fd); });
  }
  ~AgentConnection() {
    ErrorCode ignored;
    socket_.close(ignored);
    // An idle daemon hands the memory of a burst of clients back to the system.
    if (--activeConnections == 0) ::malloc_trim(0);
  }
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  void Start() { serveFrames(); }

 private:
  // Carries out the whole frames gathered so far, in order, until one needs
  // the pool, a reply is to be written or more bytes are needed.
  void serveFrames() {
    guarded([&] {
      for (;;) {
        auto frame = agent::FindFrame(std::span<const uint8_t>(buffer_.get(), have_), agent::kFrameBufferSize,
                                      end_ ? &*end_ : nullptr);
        if (!frame) {
          if (frame.error() != ErrEOF()) fail(frame.error());
          return;  // the client closed between frames: nothing is left to do
        }
        if (!*frame) return readMore();
        const agent::Frame f = **frame;
        if (gone(f)) {
          consume(f.size);
          continue;
        }
        if (RequestNeedsServer(f.body, keyring_)) return callServer(f);
        if (!answered(HandleRequest(f.body, keyring_), f.size)) return;
      }
    });
  }

  // Runs `step`; a library's exception (an allocation deep in it) ends the
  // connection as a request that cannot be answered does.
  template <typename Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      fail(Error(e.what()));
    }
  }

  void readMore() {
    socket_.async_read_some(asio::buffer(buffer_.get() + have_, kBufferBytes - have_),
                            [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                              self->have_ += n;
                              if (ec == asio::error::eof) {
                                self->end_ = ErrEOF();
                              } else if (ec) {
                                self->end_ = Error(ec.message());
                              }
                              self->serveFrames();
                            });
  }

  // The request runs on the pool; its answer comes back to the loop.
  void callServer(const agent::Frame& f) {
    auto work = [self = shared_from_this(), f] {
      Result<Bytes> reply = Bytes();
      try {
        // The client may have gone while the request waited for its turn.
        if (!self->gone(f)) reply = HandleRequest(f.body, self->keyring_);
      } catch (const std::exception& e) {
        reply = Fail(e.what());  // answered with the bare failure, as an unreadable request
      }
      asio::post(self->socket_.get_executor(), [self, reply = std::move(reply), size = f.size]() mutable {
        self->guarded([&] {
          if (self->answered(std::move(reply), size)) self->serveFrames();
        });
      });
    };
    // With that many requests waiting for the server already, this one would
    // wait past any client's patience: it is refused now.
    if (!calls_->Submit(std::move(work))) {
      diag::Print("Request refused: too many requests are waiting for the server\n");
      if (answered(agent::EncodeAgentFailure(""), f.size)) serveFrames();
    }
  }

  // True for a request that only answers, of a client that can take no
  // answer any more: it is not carried out (logged as such).
  bool gone(const agent::Frame& f) {
    if (!RequestOnlyAnswers(f.body) || !posix::PeerHungUp(socket_.native_handle())) return false;
    diag::Printf("<MessageType=%v of a client that has gone: not carried out", f.body.Rest().empty() ? 0 : f.body.Rest()[0]);
    return true;
  }

  // Takes a handled frame off the buffer and wipes the bytes it leaves: a
  // login's frame holds the password.
  void consume(size_t size) { have_ = agent::DropFrame(std::span<uint8_t>(buffer_.get(), kBufferBytes), have_, size); }

  // Takes the frame of `size` bytes off the buffer and sends its reply;
  // true when the next frame may be served at once (no write was started).
  bool answered(Result<Bytes> reply, size_t size) {
    consume(size);
    if (!reply) {
      fail(reply.error());
      return false;
    }
    if (posix::PeerHungUp(socket_.native_handle())) return true;
    reply_ = std::move(*reply);
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
      if (ec) {
        diag::Printf("Agent Error: %v\n", Error(Format("write: %s", ec.message())));
        return;
      }
      self->serveFrames();
    });
    return false;
  }

  // A request that cannot be read or answered ends the connection with the
  // bare failure.
  void fail(const Error& err) {
    diag::Printf("Agent Error: %v\n", err);
    reply_ = agent::EncodeAgentFailure("");
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](const ErrorCode&, size_t) {});
  }

  Local::socket socket_;
  agent::Context keyring_;
  const std::shared_ptr<TaskPool> calls_;
  // The length field and the longest body; not cleared, as only what arrived is read.
  const std::unique_ptr<uint8_t[]> buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferBytes);
  size_t have_ = 0;
  std::optional<Error> end_;  // how the client's stream ended; none while it goes on
  Bytes reply_;               // the reply being written
};

// The agent socket's listener on the loop: accepts every client that is
// waiting each time it is readable, so one wake-up drains a burst.
class AgentListener : public std::enable_shared_from_this<AgentListener> {
 public:
  AgentListener(asio::io_context& ioc, int listener, secsh::PrivateKeyPtr key, std::shared_ptr<TaskPool> calls)
      : ioc_(ioc), listener_(ioc, Local(), listener), backoff_(ioc), key_(std::move(key)), calls_(std::move(calls)) {}

  void Wait() {
    listener_.async_wait(Local::acceptor::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      if (ec) {
        diag::Printf("accept error: accept: %s\n", ec.message());
        return self->backOff();
      }
      self->acceptAll();
    });
  }

 private:
  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        delay_ = std::chrono::milliseconds{0};
        serve(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait();
      diag::Printf("accept error: accept: %s\n", posix::ErrnoText(errno));
      return backOff();
    }
  }

  // Out of descriptors or memory: wait from 5 ms, doubling up to 1 s until
  // an accept succeeds, so that clients can end meanwhile.
  void backOff() {
    delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
    backoff_.expires_after(delay_);
    backoff_.async_wait([self = shared_from_this()](const ErrorCode&) { self->acceptAll(); });
  }

  // A client of another user is closed at once; a client that cannot have
  // its connection (no memory for it) is closed, and the others are served.
  void serve(int fd) {
    const auto peer = posix::PeerCredentials(fd);
    if (!peer || !posix::PeerIsUserOrRoot(*peer)) {
      diag::Printf("Refused connection from uid %d\n", static_cast<int64_t>(peer ? peer->uid : 0));
      ::close(fd);
      return;
    }
    try {
      Local::socket socket(ioc_);
      ErrorCode ec;
      socket.assign(Local(), fd, ec);
      if (ec) {
        ::close(fd);
        diag::Printf("Cannot serve agent connection: %s\n", ec.message());
        return;
      }
      agent::Context keyring = agent::NewContext();
      keyring.AddPrivateKey(key_);
      std::make_shared<AgentConnection>(std::move(socket), std::move(keyring), calls_)->Start();
    } catch (const std::exception& e) {
      diag::Printf("Cannot serve agent connection: %s\n", e.what());
    }
  }

  asio::io_context& ioc_;
  Local::acceptor listener_;
  asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  const secsh::PrivateKeyPtr key_;
  const std::shared_ptr<TaskPool> calls_;
};

}  // namespace

Status ServeAgentSocket(int listener, secsh::PrivateKeyPtr key, const std::shared_ptr<eventloop::EventLoop>& loop,
                        std::shared_ptr<TaskPool> calls) {
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(posix::OsError("fcntl", "", errno));
  }
  try {
    auto accepting = std::make_shared<AgentListener>(loop->core()->ioc, listener, std::move(key), std::move(calls));
    accepting->Wait();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

}  // namespace zelvo::daemon
