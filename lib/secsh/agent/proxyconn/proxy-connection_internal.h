#pragma once
// Pieces of the proxy connection that only its own files and tests use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/agent/proxyconn/forward-messages.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/http/http.h"

namespace zelvo::agent::proxyconn_internal {

// Websocket message type codes.
constexpr int kTextMessage = 1;
constexpr int kBinaryMessage = 2;

// A client websocket. One ReadMessage and one WriteBinary may run at once,
// each from any thread; Close may be called at any time and makes blocked
// calls fail.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One whole message into `out` (replacing its contents); gives its type
  // code. With a `limit`, a message that has not come by then fails with
  // ErrTimeout() and leaves the connection closed.
  virtual Result<int> ReadMessage(secsh::Bytes& out, std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  virtual Status WriteBinary(secsh::ByteView bytes) = 0;
  // Shuts the network connection down and closes it; no close frame.
  virtual Status Close() = 0;
};

// The proxy to go through, from the environment.
struct ProxyServer {
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carries a user, else empty
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::string userAgent;
  // DER trust anchors; empty: the system's anchors.
  std::vector<secsh::Bytes> roots;
  std::chrono::milliseconds timeout{5000};
  std::optional<ProxyServer> proxy;
};

// A read that ran out of time.
const Error& ErrTimeout();

Result<std::unique_ptr<WebSocket>> DialWebSocket(const DialOptions& options);

// The proxy that the standard variables name for a ws or wss URL:
// HTTPS_PROXY/https_proxy for wss, HTTP_PROXY/http_proxy for ws, none when
// NO_PROXY/no_proxy covers the host. A proxy text without a scheme is an
// http proxy; schemes other than http fail.
Result<std::optional<ProxyServer>> ProxyFromEnvironment(const http::Url& target);

Result<secsh::Bytes> encodeReqForward(std::string_view target, std::string_view token);
// The connection ID of a forward response message of the given type code.
Result<std::string> decodeRespForward(int messageType, secsh::ByteView body);

}  // namespace zelvo::agent::proxyconn_internal
