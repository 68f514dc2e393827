// The relay of a tunnel to a client's socket on the tunnel io threads: both
// directions are chains of asynchronous steps, so a held tunnel costs its
// descriptors and two buffers, never a thread.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/agent/proxyconn/tunnel-io_asio.h"

namespace zelvo::agent {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using ErrorCode = boost::system::error_code;

// Relay pieces: big enough for throughput, small enough that a stalled side
// holds back at most one of them.
constexpr size_t kRelayBufferBytes = 64u << 10;

// One tunnel's relay. Its steps run on its strand, the only one that touches
// the client's socket; the websocket has a strand of its own, whose
// completions come back here. The pending steps keep the relay alive: it
// goes, and `ended` runs, when the second direction has stopped.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(const std::shared_ptr<TunnelIo>& io, std::shared_ptr<ProxyConnection> conn,
        std::move_only_function<void()> ended)
      : io_(io),
        strand_(asio::make_strand(io_->core()->ioc)),
        client_(strand_),
        conn_(std::move(conn)),
        ended_(std::move(ended)),
        up_(kRelayBufferBytes),
        down_(kRelayBufferBytes) {}
  ~Relay() {
    try {
      if (ended_) ended_();
    } catch (const std::exception& e) {
      diag::Printf("Tunnel relay end failed: %s\n", e.what());
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Throws when the socket cannot be taken over; `fd` and `ended` are then
  // left alone.
  void takeOver(int fd) {
    try {
      client_.assign(Local(), fd);
    } catch (...) {
      ended_ = nullptr;
      throw;
    }
  }

  void start(std::string toClient, std::string toTunnel) noexcept {
    try {
      toClient_ = std::move(toClient);
      toTunnel_ = std::move(toTunnel);
      const bool open = conn_->onClose([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onStrand([self] { self->closeBoth(); });
      });
      onStrand([self = shared_from_this(), open] {
        if (!open) self->closeBoth();
        self->greetClient();
        self->greetTunnel();
      });
    } catch (const std::exception& e) {
      // Nothing is pending yet: the relay ends when it is let go.
      diag::Printf("Tunnel relay ended: %s\n", e.what());
      closeBoth();
    }
  }

 private:
  // Runs `step` now, on the strand. A step that throws (no memory deep in a
  // library) ends its direction, and with it the relay.
  template <typename Step>
  void guarded(Step& step) {
    try {
      step();
    } catch (const std::exception& e) {
      diag::Printf("Tunnel relay ended: %s\n", e.what());
      closeBoth();
    }
  }

  // Runs `step` on the strand, from the websocket's completions.
  template <typename Step>
  void onStrand(Step step) {
    try {
      asio::post(strand_, [self = shared_from_this(), step = std::move(step)]() mutable { self->guarded(step); });
    } catch (const std::exception& e) {
      diag::Printf("Tunnel relay ended: %s\n", e.what());
      // Off the strand: only the tunnel is closed; its failing steps stop the relay.
      conn_->Shut();
    }
  }

  void greetClient() {
    if (toClient_.empty()) return readTunnel();
    asio::async_write(client_, asio::buffer(toClient_), [self = shared_from_this()](ErrorCode ec, size_t) {
      self->onStrand([self, ec] { ec ? self->closeBoth() : self->readTunnel(); });
    });
  }

  void greetTunnel() {
    if (toTunnel_.empty()) return readClient();
    conn_->AsyncWrite(secsh::AsBytes(toTunnel_), [self = shared_from_this()](Result<size_t> sent) {
      self->onStrand([self, ok = sent.has_value()] { ok ? self->readClient() : self->closeBoth(); });
    });
  }

  void readTunnel() {
    conn_->AsyncRead(down_, [self = shared_from_this()](Result<size_t> n) {
      self->onStrand([self, n = n ? *n : 0, ok = n.has_value()] {
        if (!ok || self->closed_) return self->closeBoth();
        if (n == 0) return self->readTunnel();  // an empty piece, not the end
        // The socket's handlers run on the strand already.
        asio::async_write(self->client_, asio::buffer(self->down_.data(), n), [self](ErrorCode ec, size_t) {
          auto next = [&] { ec ? self->closeBoth() : self->readTunnel(); };
          self->guarded(next);
        });
      });
    });
  }

  void readClient() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](ErrorCode ec, size_t n) {
      auto next = [&] {
        if (ec || self->closed_) return self->closeBoth();  // the end of the stream among them
        self->conn_->AsyncWrite(ByteView(self->up_.data(), n), [self](Result<size_t> sent) {
          self->onStrand([self, ok = sent.has_value()] { ok ? self->readClient() : self->closeBoth(); });
        });
      };
      self->guarded(next);
    });
  }

  // The end of one direction ends both: the other must not wait for ever on
  // a tunnel that this one gave up.
  void closeBoth() {
    if (closed_) return;
    closed_ = true;
    conn_->Shut();
    ErrorCode ec;
    // Shut down before closing, so a client blocked on us sees the end at once.
    client_.shutdown(Local::socket::shutdown_both, ec);
    client_.close(ec);
  }

  const std::shared_ptr<TunnelIo> io_;  // first: the socket goes before its context
  asio::strand<asio::io_context::executor_type> strand_;
  Local::socket client_;
  const std::shared_ptr<ProxyConnection> conn_;
  std::move_only_function<void()> ended_;
  std::vector<uint8_t> up_, down_;
  std::string toClient_, toTunnel_;
  bool closed_ = false;
};

}  // namespace

Status RelayTunnel(const std::shared_ptr<TunnelIo>& io, std::shared_ptr<ProxyConnection> conn, int fd,
                   std::string toClient, std::string toTunnel, std::move_only_function<void()> ended) {
  std::shared_ptr<Relay> relay;
  try {
    relay = std::make_shared<Relay>(io, std::move(conn), std::move(ended));
    relay->takeOver(fd);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  relay->start(std::move(toClient), std::move(toTunnel));
  return {};
}

}  // namespace zelvo::agent
