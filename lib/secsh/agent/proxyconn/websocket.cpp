// The websocket client under the proxy connections, and the io threads it
// runs on. The one file that sees Beast: it compiles slowly, so nothing of it
// reaches a header.
//
// Every websocket lives on a strand of the shared io context. Each socket
// operation is started on the strand and the calling thread waits for its
// completion, so Beast's time-outs hold (they act on asynchronous operations
// only) and the TLS stream is only ever touched by one thread at a time. The
// io threads wait for nothing but their sockets and timers.
//
// Names are looked up with Asio's asynchronous resolver, as a step of the
// dial on its strand, so the dial's deadline and a cancel end the wait for a
// name server that does not answer. Asio runs the lookups on one private
// thread of its own, one after the other: a stalled getaddrinfo holds that
// one thread until the system resolver gives up (bounded by its time-outs),
// a lookup given up while it waits in the queue is skipped, and nothing
// blocking runs on the io threads or on the caller past the deadline.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"
#include "lib/secsh/agent/proxyconn/tunnel-io_asio.h"
#include "lib/utils/eventloop/event-loop_asio.h"
#include "lib/utils/http/https-transport.h"

namespace zelvo::agent::proxyconn_internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

// Larger than any piece a forwarder sends; a bound, since a message is held whole.
constexpr size_t kMaxMessageBytes = 16u << 20;
// Frames go out whole, masked in pieces of this size.
constexpr size_t kWriteBufferBytes = 64u << 10;

Error asError(const ErrorCode& ec) { return Error(ec.message()); }

bool isAddress(const std::string& host) {
  ErrorCode ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

struct Target {
  bool tls = false;
  std::string hostname;    // without brackets
  std::string port;        // never empty
  std::string hostHeader;  // as the URL writes it, port included when given
  std::string resource;    // path and query
};

Result<Target> parseTarget(const std::string& text) {
  auto url = http::ParseUrl(text);
  if (!url) return Fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") return Fail(Format("malformed ws or wss URL %q", text));
  Target t;
  t.tls = url->scheme == "wss";
  t.hostname = url->Hostname();
  t.port = url->Port().empty() ? (t.tls ? "443" : "80") : url->Port();
  t.hostHeader = url->host;
  t.resource = url->raw_path.empty() ? "/" : url->raw_path;
  if (!url->raw_query.empty()) t.resource += "?" + url->raw_query;
  if (t.hostname.empty()) return Fail(Format("malformed ws or wss URL %q", text));
  return t;
}

using Strand = asio::strand<asio::io_context::executor_type>;

template <bool kTls>
class Conn final : public WebSocket {
  // Asio's TLS stream rather than Beast's wrapper: clang finds Beast 1.81's
  // teardown for its wrapper twice and refuses the call as ambiguous.
  using Next = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

  // A name lookup of the dial: what it found, once its completion has run.
  struct Lookup {
    bool done = false;
    ErrorCode ec;
    std::vector<tcp::endpoint> endpoints;
  };

  // What the connection shares with its pending handlers, which keep it
  // alive until they have run. Touched only on the strand, except where a
  // caller reads what its own finished operation left.
  struct State {
    State(std::shared_ptr<TunnelIo::Core> c, std::shared_ptr<ssl::context> t)
        : core(std::move(c)),
          strand(asio::make_strand(core->ioc)),
          tls(std::move(t)),
          ws(makeStream(strand, tls)),
          resolver(strand),
          lookupWait(strand) {}
    std::shared_ptr<TunnelIo::Core> core;  // first: the io objects below go before their context
    Strand strand;
    std::shared_ptr<ssl::context> tls;
    websocket::stream<Next> ws;
    tcp::resolver resolver;
    // The dial waits on it for its lookup: it expires at the deadline, and
    // the lookup's completion, Close and Abort cancel it.
    asio::steady_timer lookupWait;
    std::shared_ptr<Lookup> lookup;  // the one under way, if any
    beast::flat_buffer buffer;
    // Why the proxy did not give a tunnel, when the dial failed because of it.
    std::string proxyError;
    bool closed = false;  // set by Close
  };

 public:
  Conn(std::shared_ptr<TunnelIo> io, std::shared_ptr<ssl::context> tls)
      : io_(std::move(io)), s_(std::make_shared<State>(io_->core(), std::move(tls))) {}
  ~Conn() override {
    // Nothing waits here; the handler keeps the state until it has run.
    try {
      asio::post(s_->strand, [s = s_] { (void)closeSocket(*s); });
    } catch (...) {  // no memory for the handler: the socket closes with the state
    }
  }

  ErrorCode Dial(DialOptions opts, Target target, std::chrono::steady_clock::time_point deadline) {
    auto done = asio::co_spawn(s_->strand, dial(s_, std::move(opts), std::move(target), deadline), asio::use_future);
    return done.get();
  }
  const std::string& proxyError() const { return s_->proxyError; }

  Result<int> ReadMessage(Bytes& out, std::optional<std::chrono::milliseconds> limit) override {
    try {
      auto got = onStrand<Result<int>>([limit, &out](const std::shared_ptr<State>& s, auto done) {
        startRead(s, limit, [&out, done](Result<int> type, Bytes bytes) {
          out = std::move(bytes);
          done->set_value(std::move(type));
        });
      });
      return got;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  void AsyncReadMessage(MessageDone done) override {
    onStrandAsync<MessageDone>(std::move(done), [](const std::shared_ptr<State>& s, MessageDone& d) {
      startRead(s, std::nullopt, std::move(d));
    });
  }

  Status WriteBinary(ByteView bytes) override {
    try {
      return onStrand<Status>([bytes](const std::shared_ptr<State>& s, auto done) {
        startWrite(s, bytes, [done](Status st) { done->set_value(std::move(st)); });
      });
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  void AsyncWriteBinary(ByteView bytes, WriteDone done) override {
    onStrandAsync<WriteDone>(std::move(done), [bytes](const std::shared_ptr<State>& s, WriteDone& d) {
      startWrite(s, bytes, std::move(d));
    });
  }

  void Abort() override {
    // No memory for the handler: the socket closes with the state.
    try {
      asio::post(s_->strand, [s = s_] {
        s->closed = true;
        stopLookup(*s);
        (void)closeSocket(*s);
      });
    } catch (...) {
    }
  }

  Status Close() override {
    ErrorCode ec;
    try {
      ec = onStrand<ErrorCode>([](const std::shared_ptr<State>& s, auto done) {
        s->closed = true;  // a dial under way stops at its next step
        stopLookup(*s);
        done->set_value(closeSocket(*s));
      });
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    if (ec == asio::error::bad_descriptor) return Fail("use of closed network connection");
    if (ec) return Fail(asError(ec));
    return {};
  }

 private:
  static websocket::stream<Next> makeStream(const Strand& strand, const std::shared_ptr<ssl::context>& tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(strand, *tls);
    } else {
      return websocket::stream<Next>(strand);
    }
  }

  static ErrorCode closeSocket(State& s) {
    auto& sock = beast::get_lowest_layer(s.ws).socket();
    ErrorCode ec;
    if (!sock.is_open()) return asio::error::bad_descriptor;
    // Shut down before closing, so a peer blocked on us sees the end at once.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    ec = {};
    sock.close(ec);
    return ec;
  }

  // On the strand: a dial waiting for a name stops waiting; the lookup is
  // left to end by itself (skipped when it has not started).
  static void stopLookup(State& s) {
    s.resolver.cancel();
    s.lookupWait.cancel();
  }

  // On the strand: looks `host` up, until the lookup completes, the deadline
  // passes (beast's time-out error, as for the other steps of the dial) or
  // the connection is closed (operation_aborted).
  static asio::awaitable<ErrorCode> lookUp(std::shared_ptr<State> s, const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::vector<tcp::endpoint>& out) {
    if (s->closed) co_return asio::error::operation_aborted;
    // An address needs no name server: it must not queue behind a stalled lookup.
    ErrorCode notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    uint16_t number = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!notAddress && err == std::errc() && end == port.data() + port.size()) {
      out.assign(1, tcp::endpoint(address, number));
      co_return ErrorCode{};
    }
    auto lookup = std::make_shared<Lookup>();
    s->lookup = lookup;
    s->lookupWait.expires_at(deadline);
    // The completion runs on the strand (the resolver's executor) and keeps
    // the state until the lookup has ended, also when the dial gave it up.
    s->resolver.async_resolve(host, port, [s, lookup](ErrorCode ec, const tcp::resolver::results_type& found) {
      lookup->done = true;
      lookup->ec = ec;
      for (const auto& entry : found) lookup->endpoints.push_back(entry.endpoint());
      if (s->lookup == lookup) s->lookupWait.cancel();
    });
    ErrorCode waited;
    co_await s->lookupWait.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    s->lookup.reset();
    if (s->closed) co_return asio::error::operation_aborted;
    if (!lookup->done) {
      s->resolver.cancel();
      co_return beast::error::timeout;
    }
    if (lookup->ec) co_return lookup->ec;
    if (lookup->endpoints.empty()) co_return asio::error::host_not_found;
    out = std::move(lookup->endpoints);
    co_return ErrorCode{};
  }

  // On the strand: reads one message and hands `done` its type code (or
  // the failure) and its bytes. With a `limit`, ErrTimeout() once it passes.
  template <typename Done>
  static void startRead(const std::shared_ptr<State>& s, std::optional<std::chrono::milliseconds> limit, Done done) {
    // The stream's own time-out: on expiry it closes the socket and the read fails.
    if (limit) beast::get_lowest_layer(s->ws).expires_after(*limit);
    s->ws.async_read(s->buffer, [s, limit, done = std::move(done)](ErrorCode ec, size_t) mutable {
      Result<int> type = Fail(ErrTimeout());
      Bytes bytes;
      try {
        if (limit) beast::get_lowest_layer(s->ws).expires_never();
        if (!ec) {
          const auto data = s->buffer.cdata();
          const auto* p = static_cast<const uint8_t*>(data.data());
          bytes.assign(p, p + data.size());
          type = s->ws.got_binary() ? kBinaryMessage : kTextMessage;
        } else if (ec != beast::error::timeout) {
          type = Fail(asError(ec));
        }
        s->buffer.consume(s->buffer.size());
      } catch (const std::exception& e) {
        type = Fail(e.what());
      }
      done(std::move(type), std::move(bytes));
    });
  }

  // On the strand: writes `bytes` as one binary message.
  template <typename Done>
  static void startWrite(const std::shared_ptr<State>& s, ByteView bytes, Done done) {
    s->ws.async_write(asio::buffer(bytes.data(), bytes.size()), [done = std::move(done)](ErrorCode ec, size_t) mutable {
      done(ec ? Status(Fail(asError(ec))) : Status());
    });
  }

  // Runs `start` (state, completion) on the strand without waiting. When it
  // cannot be started, `done` gets the failure at once.
  template <typename Done, typename Start>
  void onStrandAsync(Done done, Start start) {
    auto held = std::make_shared<Done>(std::move(done));
    const auto failed = [](Done& d, const char* what) {
      if constexpr (std::is_invocable_v<Done&, Status>) {
        d(Fail(what));
      } else {
        d(Fail(what), Bytes());
      }
    };
    try {
      asio::post(s_->strand, [s = s_, held, start = std::move(start), failed]() mutable {
        try {
          start(s, *held);
        } catch (const std::exception& e) {
          if (*held) failed(*held, e.what());
        }
      });
    } catch (const std::exception& e) {
      failed(*held, e.what());
    }
  }

  // Runs `start` (state, promise) on the strand and waits for the value that
  // it or the completion it starts sets; an exception of either is thrown here.
  template <typename T, typename Start>
  T onStrand(Start start) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::post(s_->strand, [s = s_, done, start = std::move(start)]() mutable {
      try {
        start(s, done);
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  static asio::awaitable<ErrorCode> dial(std::shared_ptr<State> s, DialOptions opts, Target target,
                                         std::chrono::steady_clock::time_point deadline) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(s->ws);
    std::vector<tcp::endpoint> endpoints;
    const std::string& host = opts.proxy ? opts.proxy->host : target.hostname;
    const std::string& port = opts.proxy ? opts.proxy->port : target.port;
    if (ec = co_await lookUp(s, host, port, deadline, endpoints); ec) co_return ec;
    std::string socksHost = target.hostname;
    if (opts.proxy && opts.proxy->kind == ProxyKind::kSocks5) {  // the target by address, looked up here
      std::vector<tcp::endpoint> found;
      if (ec = co_await lookUp(s, target.hostname, target.port, deadline, found); ec) co_return ec;
      socksHost = found.front().address().to_string();
    }
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, token);
    if (s->closed) co_return asio::error::operation_aborted;
    if (ec) co_return ec;
    if (opts.proxy) {
      if (opts.proxy->kind == ProxyKind::kHttp) {
        ec = co_await proxyConnect(*s, *opts.proxy, target);
      } else {
        ec = co_await socksConnect(*s, *opts.proxy, target, socksHost);
      }
      if (s->closed) co_return asio::error::operation_aborted;
      if (ec) co_return ec;
    }
    if constexpr (kTls) {
      // SNI for names only; the context already checks the certificate against the host.
      if (!isAddress(target.hostname) &&
          SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), target.hostname.c_str()) != 1) {
        co_return ErrorCode(asio::error::invalid_argument);
      }
      co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, token);
      if (ec) co_return ec;
    }
    s->ws.set_option(websocket::stream_base::decorator([ua = opts.userAgent](websocket::request_type& req) {
      if (ua.empty()) {
        req.erase(bhttp::field::user_agent);
      } else {
        req.set(bhttp::field::user_agent, ua);
      }
    }));
    websocket::response_type response;
    co_await s->ws.async_handshake(response, target.hostHeader, target.resource, token);
    if (ec) co_return ec;
    stream.expires_never();
    s->ws.binary(true);
    s->ws.auto_fragment(false);
    s->ws.write_buffer_bytes(kWriteBufferBytes);
    s->ws.read_message_max(kMaxMessageBytes);
    co_return ErrorCode{};
  }

  static asio::awaitable<ErrorCode> proxyConnect(State& s, const ProxyServer& proxy, const Target& target) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(s.ws);
    const std::string authority = target.hostHeader.find(':') == std::string::npos ||
                                          (target.hostHeader.front() == '[' && target.hostHeader.back() == ']')
                                      ? target.hostHeader + ":" + target.port
                                      : target.hostHeader;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
    request += "\r\n";
    co_await asio::async_write(stream, asio::buffer(request), token);
    if (ec) co_return ec;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await bhttp::async_read_header(stream, buffer, parser, token);
    if (ec) co_return ec;
    if (parser.get().result_int() != 200) {
      co_return proxyFailure(s, Error(Format("proxy refused the tunnel: %d %s", parser.get().result_int(),
                                             std::string(parser.get().reason()))));
    }
    co_return ErrorCode{};
  }

  // Writes `out`, then reads exactly `n` bytes into `in`.
  static asio::awaitable<ErrorCode> exchange(State& s, Bytes out, uint8_t* in, size_t n) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(s.ws);
    co_await asio::async_write(stream, asio::buffer(out), token);
    if (ec) co_return ec;
    co_await asio::async_read(stream, asio::buffer(in, n), token);
    co_return ec;
  }

  // `host`: the target as the proxy is to get it (its address for socks5,
  // resolved by the caller).
  static asio::awaitable<ErrorCode> socksConnect(State& s, const ProxyServer& proxy, const Target& target,
                                                 const std::string& host) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    uint16_t port = 0;
    if (auto [end, err] = std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
        err != std::errc() || end != target.port.data() + target.port.size()) {
      co_return proxyFailure(s, Error(Format("socks5: bad port %q", target.port)));
    }
    uint8_t answer[4 + 1 + 255 + 2];
    if (ec = co_await exchange(s, socks5::Greeting(proxy.credentials.has_value()), answer, 2); ec) co_return ec;
    auto method = socks5::ChosenMethod(ByteView(answer, 2), proxy.credentials.has_value());
    if (!method) co_return proxyFailure(s, method.error());
    if (*method != 0) {
      auto login = socks5::PasswordRequest(proxy.credentials->first, proxy.credentials->second);
      if (!login) co_return proxyFailure(s, login.error());
      if (ec = co_await exchange(s, std::move(*login), answer, 2); ec) co_return ec;
      if (auto ok = socks5::PasswordAccepted(ByteView(answer, 2)); !ok) co_return proxyFailure(s, ok.error());
    }
    auto request = socks5::ConnectRequest(host, port);
    if (!request) co_return proxyFailure(s, request.error());
    if (ec = co_await exchange(s, std::move(*request), answer, 5); ec) co_return ec;
    auto length = socks5::ReplyLength(ByteView(answer, 5));
    if (!length) co_return proxyFailure(s, length.error());
    co_await asio::async_read(beast::get_lowest_layer(s.ws), asio::buffer(answer + 5, *length - 5), token);
    co_return ec;
  }

  static ErrorCode proxyFailure(State& s, const Error& err) {
    s.proxyError = err.Message();
    return ErrorCode(asio::error::connection_refused);
  }

  const std::shared_ptr<TunnelIo> io_;  // the pool outlives the connection
  const std::shared_ptr<State> s_;
};

template <bool kTls>
Result<std::unique_ptr<WebSocket>> dialWith(const DialOptions& opts, const Target& target,
                                            std::shared_ptr<ssl::context> tls) {
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  auto conn = std::make_unique<Conn<kTls>>(opts.io, std::move(tls));
  // Before the first step, the name lookups among them, so that a cancel reaches each.
  if (opts.cancel && !opts.cancel->Attach(conn.get())) return Fail("aborted");
  // A failed dial, a thrown one among them, detaches before the websocket goes.
  struct Detach {
    OpeningCancel* cancel;
    ~Detach() {
      if (cancel) (void)cancel->Attach(nullptr);
    }
  } detach{opts.cancel};
  if (ErrorCode ec = conn->Dial(opts, target, deadline)) {
    if (!conn->proxyError().empty()) return Fail(conn->proxyError());
    if (ec == beast::error::timeout) return Fail("websocket handshake timed out");
    return Fail(Format("websocket dial %s", opts.url), asError(ec));
  }
  detach.cancel = nullptr;  // the opening goes on with the websocket attached
  return std::unique_ptr<WebSocket>(std::move(conn));
}

Result<std::unique_ptr<WebSocket>> dialWebSocket(const DialOptions& opts) {
  if (!opts.io) return Fail(Format("websocket dial %s: no tunnel io threads", opts.url));
  auto target = parseTarget(opts.url);
  if (!target) return Fail(target.error());
  if (!target->tls) return dialWith<false>(opts, *target, nullptr);
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // The HTTPS client's anchors and nothing else of its settings; TLS 1.2 at least.
  tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  http::TlsTrust trust{opts.roots, target->hostname, /*agent_tls=*/false};
  if (auto st = http::ConfigureTlsContext(tls->native_handle(), trust); !st) return Fail(st.error());
  return dialWith<true>(opts, *target, std::move(tls));
}

class AsioPoolTimer final : public PoolTimer {
 public:
  explicit AsioPoolTimer(std::shared_ptr<TunnelIo::Core> core) : core_(std::move(core)), timer_(core_->ioc) {}
  void Arm(std::chrono::milliseconds after, std::move_only_function<void()> fire) override {
    timer_.expires_after(after);
    timer_.async_wait([fire = std::make_shared<std::move_only_function<void()>>(std::move(fire))](ErrorCode ec) {
      if (!ec) (*fire)();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  std::shared_ptr<TunnelIo::Core> core_;  // first: the timer goes before its context
  asio::steady_timer timer_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const DialOptions& opts) {
  // A shortage (descriptors for the TLS objects, memory, a refused task) is
  // thrown by the libraries below: it fails this dial only.
  try {
    return dialWebSocket(opts);
  } catch (const std::exception& e) {
    return Fail(Format("websocket dial %s", opts.url), Error(e.what()));
  }
}

std::unique_ptr<PoolTimer> NewPoolTimer(const TunnelIo& io) { return std::make_unique<AsioPoolTimer>(io.core()); }

}  // namespace zelvo::agent::proxyconn_internal

namespace zelvo::agent {

TunnelIo::TunnelIo(std::shared_ptr<Core> core) : core_(std::move(core)) {}

TunnelIo::~TunnelIo() {
  core_->work.reset();
  for (auto& t : threads_) {
    // Never the case by design (nothing on the pool owns it); a pool thread
    // cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Result<std::shared_ptr<TunnelIo>> TunnelIo::Start(int threads) {
  try {
    std::shared_ptr<TunnelIo> io(new TunnelIo(std::make_shared<Core>(threads)));
    // The reactor's descriptors and the services now, not at a tunnel's
    // opening when descriptors may have run out.
    { boost::asio::steady_timer warm(io->core_->ioc); }
    { boost::asio::ip::tcp::socket warm(io->core_->ioc); }
    { boost::asio::ip::tcp::resolver warm(io->core_->ioc); }
    for (int i = 0; i < threads; ++i) {
      std::thread t;
      if (!StartJoinableTask(
              "tunnel io task", [core = io->core_] { eventloop::RunHandlers(core->ioc, "Tunnel io"); }, t)) {
        break;
      }
      io->threads_.push_back(std::move(t));
    }
    if (io->threads_.empty()) return Fail("cannot start the tunnel io threads");
    return io;
  } catch (const std::exception& e) {
    return Fail(Format("cannot start the tunnel io threads: %s", e.what()));
  }
}

}  // namespace zelvo::agent
