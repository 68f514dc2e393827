/*
 * Opens a tunnel through the server's websocket forwarder and carries its bytes.
 * NewProxyConnection checks the login, takes a bearer token, dials the forwarder (through a proxy
 * named by the environment, if any), sends the forward request, waits for the response carrying
 * the connection ID, then starts the keepalive; each failure after the dial closes the websocket.
 * ProxyConnection reads one websocket message at a time into data_ and hands it out in
 * buffer-sized pieces, failing on any non-binary message. The keepalive State is shared by the
 * connection, the timer callback and the call's work, and stop() sets terminate so that no step
 * arms the timer again. OpeningCancel lets another thread abort the websocket while the opening is
 * under way.
 */
#include "lib/secsh/agent/proxyconn/proxy-connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "authorizer/api/services.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/task-pool.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/proxyconn/proxy-connection_internal.h"
#include "lib/secsh/wire/marshal.h"

namespace zelvo::agent {

using proxyconn_internal::kBinaryMessage;

// Shared by the connection, the pending timer and a keepalive call's work.
// Only the call's work holds the REST client, and only while it calls. The
// pool is not held: its owner outlives the calls, and a pool must never be
// let go of on one of its own threads.
struct authTokenUpdater::State : std::enable_shared_from_this<State> {
  Mutex m;
  bool terminate GUARDED_BY(m) = false;
  std::unique_ptr<proxyconn_internal::PoolTimer> timer GUARDED_BY(m);
  // Set in start; tells "no pool given" (use a task of its own) from "pool given but gone", which
  // the weak pointer alone cannot.
  bool pooled = false;
  std::weak_ptr<TaskPool> calls;
  std::weak_ptr<const AgentRestClient> rest;
  std::string id;
  std::chrono::milliseconds interval{};

  // The callback holds only a weak pointer, so a pending timer never keeps State alive, and a
  // State that is already gone makes the expiry do nothing. Needs timer set and m held.
  void arm() REQUIRES(m) {
    timer->Arm(interval, [self = weak_from_this()] {
      if (auto state = self.lock()) state->due();
    });
  }
  // On an io thread, which must not wait for the server: the call goes to
  // the pool, or without one to a task of its own. Refused, this keepalive
  // is skipped (logged).
  void due() EXCLUDES(m) {
    // After a successful submit, call() re-arms once the server has answered; only a refused call
    // re-arms here, so the keepalive resumes an interval later.
    if (submit()) return;
    MutexLock lock(m);
    if (!terminate) arm();
  }
  bool submit() {
    // The work holds State by shared pointer, so the state lives until the call ends even if the
    // connection is already destroyed.
    auto work = [self = shared_from_this()] { self->call(); };
    if (!pooled) return StartTask("tunnel keepalive task", std::move(work));
    if (auto pool = calls.lock(); pool && pool->Submit(std::move(work))) return true;
    diag::Print("Tunnel keepalive skipped: the server calls are all busy\n");
    return false;
  }
  // The next wait starts when the call has finished.
  void call() EXCLUDES(m) {
    {
      MutexLock lock(m);
      // A stop between the submit and the run skips the call and leaves the timer unarmed.
      if (terminate) return;
    }
    try {
      if (auto client = rest.lock()) (void)client->forwarderKeepAlive(id);  // logged there; the tunnel stays open
    } catch (const std::exception& e) {  // as a failed keepalive: the next one comes all the same
      diag::Printf("Error posting forwarder keepalive: %s\n", e.what());
    }
    // m is not held across the server call, so stop() never waits for the server; taken again
    // here, a stop during the call keeps the timer from being armed.
    MutexLock lock(m);
    if (!terminate) arm();
  }
};

authTokenUpdater::authTokenUpdater() : state_(std::make_shared<State>()) {}

bool authTokenUpdater::start(const std::shared_ptr<TunnelIo>& io, const std::shared_ptr<TaskPool>& calls,
                             const std::shared_ptr<const AgentRestClient>& restClient, std::string id,
                             std::chrono::milliseconds interval) {
  MutexLock lock(state_->m);
  // A start after stop() never arms: terminate stays set for good.
  if (state_->terminate || !io) return false;
  try {
    state_->timer = proxyconn_internal::NewPoolTimer(*io);
    state_->pooled = calls != nullptr;
    state_->calls = calls;
    state_->rest = restClient;
    state_->id = std::move(id);
    state_->interval = interval;
    state_->arm();
  } catch (const std::exception& e) {
    diag::Printf("Cannot start the tunnel keepalive: %s\n", e.what());
    // A throw from NewPoolTimer or arm leaves no half-made timer behind for stop() to cancel.
    state_->timer.reset();
    return false;
  }
  return true;
}

void authTokenUpdater::stop() {
  MutexLock lock(state_->m);
  state_->terminate = true;
  // A callback already queued still runs, but due() and call() both find terminate set and go no
  // further.
  if (state_->timer) state_->timer->Cancel();
}

ProxyConnection::ProxyConnection(std::string id, std::unique_ptr<proxyconn_internal::WebSocket> ws,
                                 std::shared_ptr<const AgentRestClient> restClient)
    : ID_(std::move(id)), ws_(std::move(ws)), restClient_(std::move(restClient)) {}

// Ends the keepalive chain; State itself may outlive the connection inside work already handed
// out.
ProxyConnection::~ProxyConnection() { atu_.stop(); }

bool ProxyConnection::startKeepAlive(const std::shared_ptr<TunnelIo>& io, const std::shared_ptr<TaskPool>& calls,
                                     std::chrono::milliseconds interval) {
  return atu_.start(io, calls, restClient_, ID_, interval);
}

namespace {

// Takes up to buffer.size() bytes of `data` from `pos` on.
size_t takeBytes(const Bytes& data, size_t& pos, std::span<uint8_t> buffer) {
  // pos never exceeds data.size(), so the difference cannot wrap. A 10-byte message read with a
  // 4-byte buffer gives 4, 4, then 2; the next Read fetches a new message.
  const size_t n = std::min(buffer.size(), data.size() - pos);
  if (n > 0) std::memcpy(buffer.data(), data.data() + pos, n);  // an empty message has no storage
  pos += n;
  return n;
}

Status checkType(int type) {
  if (type != kBinaryMessage) return Fail(Format("Read error: unexpected message type %d", type));
  return {};
}

}  // namespace

Result<size_t> ProxyConnection::Read(std::span<uint8_t> buffer) {
  MutexLock lock(readM_);
  // A new message is read only once the last one is used up; an empty binary message makes this
  // Read return 0 without ending the stream.
  if (dataPos_ == data_.size()) {
    data_.clear();
    dataPos_ = 0;
    auto type = ws_->ReadMessage(data_);
    if (!type) return Fail("Read error", type.error());
    if (auto ok = checkType(*type); !ok) {
      // Cleared so that dataPos_ == data_.size() (0 == 0) holds and the next Read fetches a new
      // message instead of handing out this one's bytes.
      data_.clear();
      return Fail(ok.error());
    }
  }
  return takeBytes(data_, dataPos_, buffer);
}

void ProxyConnection::AsyncRead(std::span<uint8_t> buffer, std::move_only_function<void(Result<size_t>)> done) {
  std::optional<size_t> held;
  {
    MutexLock lock(readM_);
    // Only bytes already in hand are served at once; the lock is let go before done runs, so done
    // may read again.
    if (dataPos_ < data_.size()) held = takeBytes(data_, dataPos_, buffer);
  }
  if (held) return done(*held);
  // Reached only when data_ is used up, so replacing it below loses no unread bytes. The callback
  // captures this and buffer, which the caller keeps valid.
  ws_->AsyncReadMessage([this, buffer, done = std::move(done)](Result<int> type, Bytes bytes) mutable {
    if (!type) return done(Fail("Read error", type.error()));
    if (auto ok = checkType(*type); !ok) return done(Fail(ok.error()));
    size_t n = 0;
    {
      MutexLock lock(readM_);
      data_ = std::move(bytes);
      dataPos_ = 0;
      n = takeBytes(data_, dataPos_, buffer);
    }
    done(n);
  });
}

Result<size_t> ProxyConnection::Write(ByteView bytes) {
  // Writers take turns on writeM_; each Write is one binary message, and success reports the whole
  // size.
  MutexLock lock(writeM_);
  if (auto sent = ws_->WriteBinary(bytes); !sent) return Fail("Write error", sent.error());
  return bytes.size();
}

void ProxyConnection::AsyncWrite(ByteView bytes, std::move_only_function<void(Result<size_t>)> done) {
  // The size is taken now, so the callback needs nothing from the view.
  ws_->AsyncWriteBinary(bytes, [n = bytes.size(), done = std::move(done)](Status sent) mutable {
    if (!sent) return done(Fail("Write error", sent.error()));
    done(n);
  });
}

bool ProxyConnection::onClose(std::move_only_function<void()> hook) {
  MutexLock lock(closeM_);
  // After Close or Shut the hook is dropped with the parameter and never runs.
  if (closed_) return false;
  closeHook_ = std::move(hook);
  return true;
}

void ProxyConnection::closing() {
  // The hook is swapped out under closeM_, so it runs once and outside the lock; a second closing
  // finds it empty.
  atu_.stop();
  std::move_only_function<void()> hook;
  {
    MutexLock lock(closeM_);
    closed_ = true;
    hook.swap(closeHook_);
  }
  if (hook) hook();
}

Status ProxyConnection::Close() {
  closing();
  return ws_->Close();
}

void ProxyConnection::Shut() {
  closing();
  ws_->Abort();
}

void OpeningCancel::Cancel() {
  MutexLock lock(m_);
  cancelled_ = true;
  // Not waited for: Cancel comes from under the proxy's lock and from its event loop.
  if (ws_) ws_->Abort();
}

bool OpeningCancel::Attach(proxyconn_internal::WebSocket* ws) {
  MutexLock lock(m_);
  // Attach(nullptr) at the end of the opening waits on m_ for a Cancel under way, so Abort is
  // never left running on a websocket about to be freed.
  ws_ = cancelled_ ? nullptr : ws;
  return !cancelled_;
}

std::string ForwarderURL(std::string_view baseURL) {
  std::string_view rest = baseURL;
  if (rest.starts_with("http")) rest.remove_prefix(4);
  return "ws" + std::string(rest) + std::string(api::services::kSshProxyForwarder);
}

namespace proxyconn_internal {

Result<Bytes> encodeReqForward(std::string_view target, std::string_view token) {
  // Type stays at its default of 40.
  ReqForward req;
  req.Host = std::string(target);
  req.Token = std::string(token);
  return secsh::MarshalWithCondition(req);
}

const Error& ErrTimeout() {
  static const Error err("i/o timeout");
  return err;
}

Result<std::string> decodeRespForward(int messageType, ByteView body) {
  if (messageType != kBinaryMessage) return Fail(Format("Received unexpected websocket message type %d", messageType));
  RespForward resp;
  if (auto st = secsh::Unmarshal(body, resp); !st) return Fail(st.error());
  if (resp.Type != 60) return Fail(Format("Received unexpected message type %d", resp.Type));
  switch (resp.Status) {
    case 0:
      // Success with an empty ID is refused, so a decoded ID is never empty.
      if (resp.ID.empty()) return Fail("Bad response");
      return resp.ID;
    case 1:
      return Fail("Bad request");
    case 2:
      return Fail("Administratively prohibited");
    case 3:
      return Fail("Target unreachable");
    case 4:
      return Fail("Internal error");
    default:
      return Fail(Format("Unknown error (%d)", resp.Status));
  }
}

namespace {

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // The upper-case name wins; a variable set to an empty value counts as unset.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// NO_PROXY entries: "*", a host or address, a domain (with or without a
// leading "."), each optionally with ":port".
bool noProxyCovers(std::string_view list, const std::string& host, const std::string& port) {
  size_t start = 0;
  // The <= lets a final entry after a trailing comma be visited; an empty list gives one empty
  // entry, which is skipped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = ToLowerAscii(list.substr(start, end - start));
    start = end + 1;
    // An all-blank entry becomes empty: the first erase takes everything and the second erases
    // from position npos + 1, that is 0.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      // "[::1]:22" gives the address "::1" and the port "22".
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.front() == '.') entry.erase(0, 1);
    // "example.com" or ".example.com" covers "example.com" and "a.example.com" but not
    // "badexample.com"; host arrives lower-cased.
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxyServer>> ProxyFromEnvironment(const http::Url& target) {
  const bool tls = target.scheme == "wss";
  // A wss target reads HTTPS_PROXY, anything else HTTP_PROXY.
  std::string text = tls ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  if (text.empty()) return std::nullopt;
  const std::string host = ToLowerAscii(target.Hostname());
  std::string port = target.Port();
  // The default port, used only to match NO_PROXY entries that carry a port.
  if (port.empty()) port = tls ? "443" : "80";
  if (noProxyCovers(envFirst("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;

  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = http::ParseUrl(text);
  if (!url) {
    // The parser's error quotes the text: it is made again from the text
    // without its user information, or, when that parses, the fault was in
    // the user information.
    auto shown = http::ParseUrl(http::WithoutUserInfo(text));
    if (shown) return Fail("invalid proxy address: bad user information");
    return Fail("invalid proxy address", shown.error());
  }
  ProxyServer proxy;
  const std::string scheme = ToLowerAscii(url->scheme);
  if (scheme == "socks5") {
    proxy.kind = ProxyKind::kSocks5;
  } else if (scheme == "socks5h") {
    proxy.kind = ProxyKind::kSocks5h;
  } else if (scheme != "http") {
    return Fail(Format("proxy: unsupported proxy scheme %q", url->scheme));
  }
  // The message shows the text without its user information, so credentials never reach an error.
  if (url->Hostname().empty()) return Fail(Format("invalid proxy address %q", http::WithoutUserInfo(text)));
  proxy.host = url->Hostname();
  // Without a port: 80 for an HTTP proxy, 1080 for SOCKS.
  proxy.port = url->Port().empty() ? (proxy.kind == ProxyKind::kHttp ? "80" : "1080") : url->Port();
  if (!url->userinfo.empty()) {
    const std::string& info = url->userinfo;
    // The user ends at the first colon: "u:pa:ss" gives password "pa:ss"; no colon gives an empty
    // password.
    const size_t colon = info.find(':');
    auto user = http::PathUnescape(info.substr(0, colon));
    auto pass = http::PathUnescape(colon == std::string::npos ? "" : info.substr(colon + 1));
    if (!user || !pass) return Fail("invalid proxy address: bad user information");
    if (proxy.kind == ProxyKind::kHttp) {
      // An HTTP proxy gets a Basic authorization value; SOCKS keeps the pair for its password
      // method.
      proxy.authorization = http::BasicCredentials(*user, *pass);
    } else {
      proxy.credentials.emplace(std::move(*user), std::move(*pass));
    }
  }
  return proxy;
}

}  // namespace proxyconn_internal

namespace {

Result<std::unique_ptr<proxyconn_internal::WebSocket>> newForwarderConnection(const AgentRestClient& rest,
                                                                              const ProxyConnectionOptions& opts) {
  const auto& https = rest.HttpsClient();
  if (!https) return Fail("Invalid http transport config");
  proxyconn_internal::DialOptions dial;
  dial.url = ForwarderURL(https->GetBaseURL());
  dial.userAgent = https->GetUserAgent();
  dial.roots = https->RootCAs();
  dial.timeout = opts.handshake_timeout;
  dial.io = opts.io;
  auto url = http::ParseUrl(dial.url);
  if (!url) return Fail(url.error());
  // Whether to use a proxy is decided from the forwarder URL itself, NO_PROXY included.
  auto proxy = proxyconn_internal::ProxyFromEnvironment(*url);
  if (!proxy) return Fail(proxy.error());
  dial.proxy = *proxy;
  dial.cancel = opts.cancel.get();
  return proxyconn_internal::DialWebSocket(dial);
}

Status sendReqForward(proxyconn_internal::WebSocket& ws, std::string_view target, std::string_view token) {
  auto req = proxyconn_internal::encodeReqForward(target, token);
  if (!req) return Fail(req.error());
  return ws.WriteBinary(*req);
}

Result<std::string> receiveRespForward(proxyconn_internal::WebSocket& ws, std::chrono::milliseconds limit) {
  Bytes body;
  auto type = ws.ReadMessage(body, limit);
  // A timeout gets its own message, told apart by comparing with the one ErrTimeout instance.
  if (!type && type.error() == proxyconn_internal::ErrTimeout()) {
    return Fail("Timed out waiting for the forward response");
  }
  if (!type) return Fail(type.error());
  return proxyconn_internal::decodeRespForward(*type, body);
}

}  // namespace

namespace {

Result<std::shared_ptr<ProxyConnection>> newProxyConnection(const std::shared_ptr<const AgentRestClient>& restClient,
                                                            std::string_view target,
                                                            const ProxyConnectionOptions& options) {
  // The login is checked first, so no socket is opened for a user who is not logged in.
  if (auto login = restClient->GetLoginStatus(); !login) return Fail(login.error());
  const auto& oauth = restClient->OAUTHClient();
  if (!oauth) return Fail("Invalid http transport config");
  auto token = oauth->GetBearerToken();
  if (!token) return Fail(token.error());
  auto ws = newForwarderConnection(*restClient, options);
  if (!ws) return Fail(ws.error());
  // Attach returns false when Cancel came first; the fresh websocket is then closed.
  if (options.cancel && !options.cancel->Attach(ws->get())) {
    (void)(*ws)->Close();
    return Fail("aborted");
  }
  // The websocket outlives the opening (it moves into the connection), but
  // Cancel must not reach it once the proxy's own bookkeeping has taken over.
  struct Detach {
    OpeningCancel* cancel;
    ~Detach() {
      // Runs on every way out after this point, success and exceptions included.
      if (cancel) (void)cancel->Attach(nullptr);
    }
  } detach{options.cancel.get()};
  if (auto sent = sendReqForward(**ws, target, *token); !sent) {
    (void)(*ws)->Close();
    return Fail(sent.error());
  }
  auto id = receiveRespForward(**ws, options.response_timeout);
  if (!id) {
    (void)(*ws)->Close();
    return Fail(id.error());
  }
  // The websocket moves into the connection; from here its Close ends the tunnel.
  auto conn = std::make_shared<ProxyConnection>(std::move(*id), std::move(*ws), restClient);
  // A tunnel without its keepalive would be dropped by the server later on:
  // better not to open it.
  if (!conn->startKeepAlive(options.io, options.calls, options.keepalive_interval)) {
    (void)conn->Close();
    return Fail("cannot start the tunnel's keepalive task");
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<ProxyConnection>> NewProxyConnection(const std::shared_ptr<const AgentRestClient>& restClient,
                                                            std::string_view target,
                                                            const ProxyConnectionOptions& options) {
  // A shortage thrown from below (memory, the libraries' descriptors) fails
  // this opening; whatever it had made is released on the way out.
  try {
    // Whatever the failed opening had made is released by its owning objects as the exception
    // leaves.
    return newProxyConnection(restClient, target, options);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace zelvo::agent
