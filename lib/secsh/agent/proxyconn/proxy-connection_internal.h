#pragma once
// Pieces of the proxy connection that only its own files and tests use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/agent/proxyconn/forward-messages.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/http/http.h"

namespace zelvo::agent {
class OpeningCancel;
}

namespace zelvo::agent::proxyconn_internal {

// Websocket message type codes.
constexpr int kTextMessage = 1;
constexpr int kBinaryMessage = 2;

// A client websocket. One read (ReadMessage or AsyncReadMessage) and one
// write may run at once, each from any thread; Close and Abort may be called
// at any time and make pending calls fail.
class WebSocket {
 public:
  // A message's type code (or the failure) and its bytes.
  using MessageDone = std::move_only_function<void(Result<int>, Bytes)>;
  using WriteDone = std::move_only_function<void(Status)>;

  virtual ~WebSocket() = default;
  // One whole message into `out` (replacing its contents); gives its type
  // code. With a `limit`, a message that has not come by then fails with
  // ErrTimeout() and leaves the connection closed.
  virtual Result<int> ReadMessage(Bytes& out, std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  virtual Status WriteBinary(ByteView bytes) = 0;
  // As ReadMessage and WriteBinary without waiting: `done` runs once on an
  // io thread; `bytes` must stay valid until then. For relays on the io
  // threads, which must never wait for one of them.
  virtual void AsyncReadMessage(MessageDone done) = 0;
  virtual void AsyncWriteBinary(ByteView bytes, WriteDone done) = 0;
  // Shuts the network connection down and closes it; no close frame.
  virtual Status Close() = 0;
  // As Close, without waiting for it: for the io threads and for callers
  // that hold a lock an io thread may take.
  virtual void Abort() = 0;
};

// How the proxy is asked for a tunnel: an HTTP CONNECT, or a SOCKS5 CONNECT
// naming the target by address (socks5: resolved here) or by name (socks5h).
enum class ProxyKind { kHttp, kSocks5, kSocks5h };

// The proxy to go through, from the environment.
struct ProxyServer {
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // http: "Basic ..." when the proxy URL carries a user, else empty
  ProxyKind kind = ProxyKind::kHttp;
  // SOCKS5 user/password authentication when the proxy URL carries a user.
  std::optional<std::pair<std::string, std::string>> credentials;
};

// The SOCKS5 exchange (RFC 1928, RFC 1929), as bytes to send and checks of
// the proxy's answers; the socket work is the websocket dial's.
namespace socks5 {
// The greeting: no authentication, and user/password when there are credentials.
Bytes Greeting(bool withCredentials);
// The method the proxy chose, from its 2-byte answer: 0 none, 2 user/password.
Result<uint8_t> ChosenMethod(ByteView answer, bool withCredentials);
Result<Bytes> PasswordRequest(std::string_view user, std::string_view password);
// The proxy's 2-byte answer to the password request.
Status PasswordAccepted(ByteView answer);
// A CONNECT for `host` (an IPv4 or IPv6 address text is sent as the address,
// anything else as a name) and `port`.
Result<Bytes> ConnectRequest(std::string_view host, uint16_t port);
// The whole length of the proxy's CONNECT answer from its first 5 bytes
// (always more than 5), or the refusal it carries.
Result<size_t> ReplyLength(ByteView first);
}  // namespace socks5

struct DialOptions {
  std::shared_ptr<TunnelIo> io;  // required
  std::string url;               // ws:// or wss://
  std::string userAgent;
  // DER trust anchors; empty: the system's anchors.
  std::vector<Bytes> roots;
  std::chrono::milliseconds timeout{5000};
  std::optional<ProxyServer> proxy;
  // Attached to the websocket before the dial starts, so that a dial held by
  // a name server, a proxy or a server can be given up; none: the dial runs
  // to its limit.
  OpeningCancel* cancel = nullptr;
};

// A read that ran out of time.
const Error& ErrTimeout();

// Looks the names up, connects and handshakes on the io threads, all within
// the time-out and open to the cancel (a lookup given up is left to end on
// the resolver's own thread). Whatever goes wrong, exceptions of the
// libraries below among them, is an error.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const DialOptions& options);

// A one-shot timer on the tunnel io threads. Arm runs `fire` on an io thread
// once `after` has passed, unless Cancel or another Arm comes first; `fire`
// must not block. Calls on one timer must not overlap (the owner serialises
// them); it may be destroyed at any time, also from within `fire`.
class PoolTimer {
 public:
  virtual ~PoolTimer() = default;
  virtual void Arm(std::chrono::milliseconds after, std::move_only_function<void()> fire) = 0;
  virtual void Cancel() = 0;
};
// Throws what the io context throws when the timer cannot be made.
std::unique_ptr<PoolTimer> NewPoolTimer(const TunnelIo& io);

// The proxy that the standard variables name for a ws or wss URL:
// HTTPS_PROXY/https_proxy for wss, HTTP_PROXY/http_proxy for ws, none when
// NO_PROXY/no_proxy covers the host. A proxy text without a scheme is an
// http proxy; schemes other than http, socks5 and socks5h fail.
Result<std::optional<ProxyServer>> ProxyFromEnvironment(const http::Url& target);

Result<Bytes> encodeReqForward(std::string_view target, std::string_view token);
// The connection ID of a forward response message of the given type code.
Result<std::string> decodeRespForward(int messageType, ByteView body);

}  // namespace zelvo::agent::proxyconn_internal
