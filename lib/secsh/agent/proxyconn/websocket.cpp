// The websocket client under the proxy connections. The one file that sees
// Beast: it compiles slowly, so nothing of it reaches a header.
//
// Every socket operation is started on the connection's io thread and the
// calling thread waits for its completion, so Beast's time-outs hold (they
// act on asynchronous operations only) and the TLS stream is only ever
// touched by one thread.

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"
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

template <bool kTls>
class Conn final : public WebSocket {
  // Asio's TLS stream rather than Beast's wrapper: clang finds Beast 1.81's
  // teardown for its wrapper twice and refuses the call as ambiguous.
  using Next = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit Conn(std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(makeStream()), resolver_(ioc_), deadline_(ioc_) {}
  ~Conn() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the io thread; false when it cannot start.
  bool Start() {
    return StartJoinableTask(
        "websocket io task", [this] { ioc_.run(); }, thread_);
  }

  ErrorCode Dial(const DialOptions& opts, const Target& target) {
    auto done = asio::co_spawn(ioc_, dial(opts, target), asio::use_future);
    return done.get();
  }

  Result<int> ReadMessage(secsh::Bytes& out, std::optional<std::chrono::milliseconds> limit) override {
    std::promise<std::pair<ErrorCode, int>> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] {
      // The stream's own time-out: on expiry it closes the socket and the read fails.
      if (limit) beast::get_lowest_layer(ws_).expires_after(*limit);
      ws_.async_read(buffer_, [&](ErrorCode ec, size_t) {
        if (limit) beast::get_lowest_layer(ws_).expires_never();
        done.set_value({ec, ws_.got_binary() ? kBinaryMessage : kTextMessage});
      });
    });
    auto [ec, type] = result.get();
    if (ec == beast::error::timeout) return Fail(ErrTimeout());
    if (ec) return Fail(asError(ec));
    auto data = buffer_.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    out.assign(p, p + data.size());
    buffer_.consume(buffer_.size());
    return type;
  }

  Status WriteBinary(secsh::ByteView bytes) override {
    std::promise<ErrorCode> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] {
      ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](ErrorCode ec, size_t) { done.set_value(ec); });
    });
    if (ErrorCode ec = result.get()) return Fail(asError(ec));
    return {};
  }

  Status Close() override {
    std::promise<ErrorCode> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] {
      // A dial under way stops at its next step; the resolver has no socket to close.
      closed_ = true;
      resolver_.cancel();
      auto& sock = beast::get_lowest_layer(ws_).socket();
      ErrorCode ec;
      if (!sock.is_open()) {
        ec = asio::error::bad_descriptor;
      } else {
        // Shut down before closing, so a peer blocked on us sees the end at once.
        sock.shutdown(tcp::socket::shutdown_both, ec);
        ec = {};
        sock.close(ec);
      }
      done.set_value(ec);
    });
    ErrorCode ec = result.get();
    if (ec == asio::error::bad_descriptor) return Fail("use of closed network connection");
    if (ec) return Fail(asError(ec));
    return {};
  }

 private:
  websocket::stream<Next> makeStream() {
    if constexpr (kTls) {
      return websocket::stream<Next>(ioc_, *tls_);
    } else {
      return websocket::stream<Next>(ioc_);
    }
  }

  asio::awaitable<ErrorCode> dial(DialOptions opts, Target target) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(ws_);
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    stream.expires_at(deadline);
    deadline_.expires_at(deadline);
    // Resolving is not bounded by the stream; the timer cancels it.
    deadline_.async_wait([this](ErrorCode e) {
      if (!e) resolver_.cancel();
    });
    const std::string& host = opts.proxy ? opts.proxy->host : target.hostname;
    const std::string& port = opts.proxy ? opts.proxy->port : target.port;
    auto endpoints = co_await resolver_.async_resolve(host, port, token);
    if (closed_) co_return asio::error::operation_aborted;
    if (ec) co_return ec == asio::error::operation_aborted ? ErrorCode(beast::error::timeout) : ec;
    co_await stream.async_connect(endpoints, token);
    if (closed_) co_return asio::error::operation_aborted;
    if (ec) co_return ec;
    if (opts.proxy) {
      if (opts.proxy->kind == ProxyKind::kHttp) {
        ec = co_await proxyConnect(*opts.proxy, target);
      } else {
        ec = co_await socksConnect(*opts.proxy, target);
      }
      if (closed_) co_return asio::error::operation_aborted;
      if (ec) co_return ec;
    }
    if constexpr (kTls) {
      // SNI for names only; the context already checks the certificate against the host.
      if (!isAddress(target.hostname) &&
          SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target.hostname.c_str()) != 1) {
        co_return ErrorCode(asio::error::invalid_argument);
      }
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, token);
      if (ec) co_return ec;
    }
    ws_.set_option(websocket::stream_base::decorator([ua = opts.userAgent](websocket::request_type& req) {
      if (ua.empty()) {
        req.erase(bhttp::field::user_agent);
      } else {
        req.set(bhttp::field::user_agent, ua);
      }
    }));
    websocket::response_type response;
    co_await ws_.async_handshake(response, target.hostHeader, target.resource, token);
    if (ec) co_return ec;
    deadline_.cancel();
    stream.expires_never();
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.read_message_max(kMaxMessageBytes);
    co_return ErrorCode{};
  }

  asio::awaitable<ErrorCode> proxyConnect(const ProxyServer& proxy, const Target& target) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(ws_);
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
      co_return proxyFailure(Error(
          Format("proxy refused the tunnel: %d %s", parser.get().result_int(), std::string(parser.get().reason()))));
    }
    co_return ErrorCode{};
  }

  // Writes `out`, then reads exactly `n` bytes into `in`.
  asio::awaitable<ErrorCode> exchange(secsh::Bytes out, uint8_t* in, size_t n) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& stream = beast::get_lowest_layer(ws_);
    co_await asio::async_write(stream, asio::buffer(out), token);
    if (ec) co_return ec;
    co_await asio::async_read(stream, asio::buffer(in, n), token);
    co_return ec;
  }

  asio::awaitable<ErrorCode> socksConnect(const ProxyServer& proxy, const Target& target) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    uint16_t port = 0;
    if (auto [end, err] = std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
        err != std::errc() || end != target.port.data() + target.port.size()) {
      co_return proxyFailure(Error(Format("socks5: bad port %q", target.port)));
    }
    std::string host = target.hostname;
    if (proxy.kind == ProxyKind::kSocks5) {  // the target by address, resolved here
      auto found = co_await resolver_.async_resolve(target.hostname, target.port, token);
      if (ec) co_return ec == asio::error::operation_aborted ? ErrorCode(beast::error::timeout) : ec;
      host = found.begin()->endpoint().address().to_string();
    }
    uint8_t answer[4 + 1 + 255 + 2];
    if (ec = co_await exchange(socks5::Greeting(proxy.credentials.has_value()), answer, 2); ec) co_return ec;
    auto method = socks5::ChosenMethod(secsh::ByteView(answer, 2), proxy.credentials.has_value());
    if (!method) co_return proxyFailure(method.error());
    if (*method != 0) {
      auto login = socks5::PasswordRequest(proxy.credentials->first, proxy.credentials->second);
      if (!login) co_return proxyFailure(login.error());
      if (ec = co_await exchange(std::move(*login), answer, 2); ec) co_return ec;
      if (auto ok = socks5::PasswordAccepted(secsh::ByteView(answer, 2)); !ok) co_return proxyFailure(ok.error());
    }
    auto request = socks5::ConnectRequest(host, port);
    if (!request) co_return proxyFailure(request.error());
    if (ec = co_await exchange(std::move(*request), answer, 5); ec) co_return ec;
    auto length = socks5::ReplyLength(secsh::ByteView(answer, 5));
    if (!length) co_return proxyFailure(length.error());
    co_await asio::async_read(beast::get_lowest_layer(ws_), asio::buffer(answer + 5, *length - 5), token);
    co_return ec;
  }

  ErrorCode proxyFailure(const Error& err) {
    proxyError_ = err.Message();
    return ErrorCode(asio::error::connection_refused);
  }

 public:
  // Why the proxy did not give a tunnel, when the dial failed because of it.
  std::string proxyError_;

 private:
  asio::io_context ioc_{1};
  bool closed_ = false;  // set by Close, on the io thread
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::thread thread_;
};

template <bool kTls>
Result<std::unique_ptr<WebSocket>> dialWith(const DialOptions& opts, const Target& target,
                                            std::shared_ptr<ssl::context> tls) {
  auto conn = std::make_unique<Conn<kTls>>(std::move(tls));
  if (!conn->Start()) return Fail(Format("websocket dial %s: cannot start its io task", opts.url));
  if (opts.cancel && !opts.cancel->Attach(conn.get())) return Fail("aborted");
  if (ErrorCode ec = conn->Dial(opts, target)) {
    if (opts.cancel) (void)opts.cancel->Attach(nullptr);  // before the websocket goes
    if (!conn->proxyError_.empty()) return Fail(conn->proxyError_);
    if (ec == beast::error::timeout) return Fail("websocket handshake timed out");
    return Fail(Format("websocket dial %s", opts.url), asError(ec));
  }
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const DialOptions& opts) {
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

}  // namespace zelvo::agent::proxyconn_internal
