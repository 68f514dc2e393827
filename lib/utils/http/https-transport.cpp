#include "lib/utils/http/https-transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/mutex.h"
#include "lib/base/secure-wipe.h"
#include "lib/base/strings.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/encoding/pem.h"
#include "lib/utils/http/tls_internal.h"
#include "lib/utils/http/trust-anchors.h"

namespace zelvo::http {

namespace {

// libcurl frees its own copies of a request (the head and a small body go
// out of one buffer it builds), and a login's body holds a password: its
// memory goes through these, which wipe a block before it is given back.
// Each block carries its size in front. The cost is a clear of each block
// libcurl frees and a copy on each realloc, small beside a TLS exchange.
constexpr size_t kBlockHead = alignof(std::max_align_t);

size_t blockSize(void* p) {
  size_t n = 0;
  std::memcpy(&n, static_cast<unsigned char*>(p) - kBlockHead, sizeof n);
  return n;
}

void* wipingMalloc(size_t n) {
  if (n > SIZE_MAX - kBlockHead) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + kBlockHead));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kBlockHead;
}

void wipingFree(void* p) {
  if (p == nullptr) return;
  SecureWipe(p, blockSize(p));
  std::free(static_cast<unsigned char*>(p) - kBlockHead);
}

// A block that moves would leave its bytes behind: it is always copied, and the old one wiped.
void* wipingRealloc(void* p, size_t n) {
  if (p == nullptr) return wipingMalloc(n);
  void* moved = wipingMalloc(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(n, blockSize(p)));
  wipingFree(p);
  return moved;
}

char* wipingStrdup(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(wipingMalloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void* wipingCalloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = wipingMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wipingMalloc, wipingFree, wipingRealloc, wipingStrdup, wipingCalloc);
  });
}

}  // namespace

struct CurlTransport::Impl {
  TransportOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<Bytes> anchors;
  X509_STORE* store = nullptr;  // the anchors, shared by every TLS context once set
  curl_slist* resolve = nullptr;

  // Idle transfer handles. Each keeps its own open connections (libcurl 7.88
  // cannot share a connection cache between threads), so a request that takes
  // the most recently returned handle reuses its connection.
  static constexpr size_t kMaxIdle = 16;
  Mutex pool_lock;
  std::vector<CURL*> idle GUARDED_BY(pool_lock);

  CURL* take() {
    {
      MutexLock guard(pool_lock);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // Drops every option (and so every pointer into the finished request) but
  // keeps the handle's connections.
  void give(CURL* h) {
    // A reset forgets the cookie file list without freeing it; clearing it
    // first leaves the shared store alone.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_reset(h);
    {
      MutexLock guard(pool_lock);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  // Runs on every new TLS context (one per connection), before the handshake.
  static CURLcode sslContext(CURL* curl, void* ssl_ctx, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (impl->store) {
      SSL_CTX_set1_cert_store(ctx, impl->store);
      // A trusted certificate may be the server's own: no chain up to a self-signed root needed.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    }
    // The chain check itself covers the host name, so a certificate for
    // another host never counts as verified, not even for the hook.
    if (impl->options.verify && !expectHost(curl, SSL_CTX_get0_param(ctx))) return CURLE_SSL_CONNECT_ERROR;
    if (impl->options.peer_certificate_hook) SSL_CTX_set_cert_verify_callback(ctx, verifyChain, impl);
    return CURLE_OK;
  }

  // Sets the host of the URL being connected (redirects included) as the name
  // or address that the server's certificate must cover.
  static bool expectHost(CURL* curl, X509_VERIFY_PARAM* param) {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return false;
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* host = nullptr;
    bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
              curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && tls::ExpectHost(param, host);
    curl_free(host);
    curl_url_cleanup(parsed);
    return ok;
  }

  // The chain check with the peer-certificate hook after it.
  static int verifyChain(X509_STORE_CTX* xctx, void* self) {
    auto* impl = static_cast<Impl*>(self);
    int ok = 1;
    int chains = 0;
    if (impl->options.verify) {
      ok = X509_verify_cert(xctx);
      if (ok <= 0) return ok;
      chains = 1;
    }
    std::vector<Bytes> raw;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(xctx)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        unsigned char* der = nullptr;
        int len = i2d_X509(sk_X509_value(sent, i), &der);
        if (len > 0) raw.emplace_back(der, der + len);
        OPENSSL_free(der);
      }
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(xctx)) {
      unsigned char* der = nullptr;
      int len = i2d_X509(leaf, &der);
      if (len > 0) raw.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
    try {
      impl->options.peer_certificate_hook(raw, chains);
    } catch (...) {
      // The hook never rejects a handshake.
    }
    return 1;
  }
};

CurlTransport::CurlTransport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  for (curl_lock_data data :
       {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_PSL}) {
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, data);
  }
  for (const std::string& entry : impl_->options.resolve) {
    impl_->resolve = curl_slist_append(impl_->resolve, entry.c_str());
  }
}

CurlTransport::~CurlTransport() {
  {
    MutexLock guard(impl_->pool_lock);
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  }
  curl_share_cleanup(impl_->share);
  curl_slist_free_all(impl_->resolve);
  if (impl_->store) X509_STORE_free(impl_->store);
}

void CurlTransport::TrustOnlyAddedAnchors() {
  if (!impl_->store) impl_->store = X509_STORE_new();
}

Status CurlTransport::AddRootCA(ByteView der) {
  if (auto cert = tls::ParseDer(der); !cert) return Fail(cert.error());
  TrustOnlyAddedAnchors();
  if (auto ok = tls::AddToStore(impl_->store, der); !ok) return ok;
  impl_->anchors.emplace_back(der.begin(), der.end());
  return {};
}

std::vector<Bytes> CurlTransport::RootCAs() const { return impl_->anchors; }

const TransportOptions& CurlTransport::Options() const { return impl_->options; }

namespace {

// Scheme, host and port of an absolute URL, or of `ref` resolved against it.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& base, const char* ref = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (ref == nullptr || curl_url_set(u, CURLUPART_URL, ref, 0) == CURLUE_OK)) {
    char* parts[3] = {nullptr, nullptr, nullptr};
    if (curl_url_get(u, CURLUPART_SCHEME, &parts[0], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &parts[1], 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &parts[2], CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{parts[0], parts[1], parts[2]};
      for (std::string* text : {&out->scheme, &out->host}) *text = ToLowerAscii(*text);
    }
    for (char* part : parts) curl_free(part);
  }
  curl_url_cleanup(u);
  return out;
}

struct Exchange {
  Response response;
  size_t max_body = 0;
  bool too_large = false;
  bool out_of_memory = false;
  bool discard_body = false;
  bool following = false;
  bool discarded = false;
  const CancelCheck* cancelled = nullptr;  // set when the request has one
  bool abandoned = false;
  // Set for a request whose body carries a credential: redirects elsewhere
  // are not followed but handed back as the response.
  const std::string* origin_url = nullptr;
};

// True when the redirect at the end of this head leaves the request's origin.
bool leavesOrigin(const Exchange& ex) {
  const std::string location = ex.response.Header("Location");
  if (location.empty()) return false;  // nothing to follow
  auto from = originOf(*ex.origin_url);
  auto to = originOf(*ex.origin_url, location.c_str());
  return !from || !to || *from != *to;
}

size_t writeBody(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t n = size * count;
  if (ex->discard_body) {
    // Ends the transfer: the head is all the caller wants.
    ex->discarded = true;
    return 0;
  }
  if (ex->response.body.size() + n > ex->max_body) {
    ex->too_large = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

// libcurl's progress callback, which it also calls while nothing arrives.
int checkCancelled(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(self);
  try {
    ex->abandoned = (*ex->cancelled)();
  } catch (...) {
    // A check that fails says nothing about the caller: the request goes on.
  }
  return ex->abandoned ? 1 : 0;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's callbacks must not throw through its C frames: an allocation
// that fails there ends the transfer, and with it only this request.
template <size_t (*Callback)(char*, size_t, size_t, void*)>
size_t noThrow(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    return Callback(data, size, count, self);
  } catch (const std::bad_alloc&) {
    static_cast<Exchange*>(self)->out_of_memory = true;
    return 0;
  }
}

// Header lines of every response, redirects and interim replies included:
// each status line starts the record afresh, so the last response wins.
size_t readHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();
    std::string_view rest = trimOWS(line);
    size_t blank = rest.find(' ');
    ex->response.status = blank == std::string_view::npos ? "" : std::string(trimOWS(rest.substr(blank + 1)));
    return n;
  }
  std::string_view content = trimOWS(line);
  if (content.empty()) {
    // The end of a head. Without a body to read, a final response ends the
    // transfer here; interim replies, and redirects about to be followed, do not.
    const int code = std::atoi(ex->response.status.c_str());
    const bool redirect = ex->following && code >= 300 && code < 400;
    if (redirect && ex->origin_url && leavesOrigin(*ex)) {
      // Ends the transfer before libcurl follows, so the body goes nowhere else.
      ex->discarded = true;
      return 0;
    }
    if (ex->discard_body && code >= 200 && !redirect) {
      ex->discarded = true;
      return 0;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->response.headers.empty()) {
    ex->response.headers.back().value += " ";
    ex->response.headers.back().value += content;
    return n;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.headers.push_back(
      Header{std::string(content.substr(0, colon)), std::string(trimOWS(content.substr(colon + 1)))});
  return n;
}

// A pooled handle for one request; back to the pool at the end, on every path.
struct EasyHandle {
  explicit EasyHandle(CurlTransport::Impl& owner) : pool(owner), h(owner.take()) {}
  ~EasyHandle() {
    if (h) pool.give(h);
    curl_slist_free_all(headers);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CurlTransport::Impl& pool;
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
};

bool methodToken(std::string_view method) { return ValidHeaderName(method); }

// The fields that libcurl would add unless the request sets them itself.
struct OwnHeaders {
  bool content_type = false;
  bool accept = false;
  bool expect = false;
};

// Method, URL and header fields checked before anything is sent.
Result<OwnHeaders> checkRequest(const std::string& method, const Request& request) {
  if (!methodToken(method)) return Fail(Format("invalid method %q", method));
  // libcurl would cut the URL at a NUL and could put a line break on the wire.
  for (unsigned char c : request.url) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  OwnHeaders own;
  for (const Header& h : request.headers) {
    if (!ValidHeaderName(h.name)) return Fail(Format("invalid header field name %q", h.name));
    if (!ValidHeaderValue(h.value)) return Fail(Format("invalid header field value for %q", h.name));
    own.content_type |= EqualFoldAscii(h.name, "content-type");
    own.accept |= EqualFoldAscii(h.name, "accept");
    own.expect |= EqualFoldAscii(h.name, "expect");
  }
  return own;
}

// The URL, protocols, shared caches, cookie engine, proxy and the callbacks into `ex`.
void setTransfer(CURL* h, CurlTransport::Impl& t, const Request& request, Exchange& ex, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never from https down to http.
  const auto origin = originOf(request.url);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, origin && origin->scheme == "http" ? "http,https" : "https");
  if (request.credential_body) ex.origin_url = &request.url;
  curl_easy_setopt(h, CURLOPT_SHARE, t.share);
  // The cookie engine, in memory only, over the share's store.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &noThrow<writeBody>);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &noThrow<readHeader>);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (t.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve);
  if (request.cancelled) {
    ex.cancelled = &request.cancelled;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// TLS versions, curves, verification and the trust anchors.
void setTls(CURL* h, CurlTransport::Impl& t) {
  if (t.options.agent_tls) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls::kAgentCurves);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, t.options.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, t.options.verify ? 2L : 0L);
  if (t.store) {
    // Only the added anchors: no bundle or directory of the system beside them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    tls::UseSystemRoots(h);
  }
  if (t.store || t.options.peer_certificate_hook) {
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::Impl::sslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
}

// Time limits and the redirect policy.
void setLimits(CURL* h, const CurlTransport::Impl& t, const ClientOptions& options) {
  if (t.options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.options.connect_timeout.count()));
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
}

void setMethodAndBody(CURL* h, const std::string& method, const Request& request) {
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (sends_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

// The request's fields as given, and blanks for those libcurl would add itself.
void setHeaders(EasyHandle& easy, const Request& request, const OwnHeaders& own) {
  for (const Header& hd : request.headers) {
    // "Name;" sends an empty value; "Name:" would drop the field.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (!own.expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (!own.accept) easy.headers = curl_slist_append(easy.headers, "Accept:");
  if (!own.content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
  curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
}

// The cause of a failed transfer: libcurl's text, an unknown authority named as such.
Error transferError(CURL* h, CURLcode rc, const Exchange& ex, const ClientOptions& options, const char* errbuf) {
  if (ex.too_large) return Error(Format("response body larger than %d bytes", options.max_body_bytes));
  if (ex.abandoned) return ErrRequestCancelled();
  if (ex.out_of_memory) return Error("out of memory");
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long verify_result = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    if (tls::UnknownAuthority(verify_result)) return Error(text, ErrUnknownAuthority());
    if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH || verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      char* url = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
      auto parsed = ParseUrl(url ? url : "");
      if (parsed) text += Format(": certificate is not valid for %s", parsed->Hostname());
    }
  }
  return Error(text);
}

}  // namespace

CurlClient::CurlClient(std::shared_ptr<CurlTransport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(options) {}

Result<Response> CurlClient::Do(const Request& request) const {
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  auto fail = [&](const Error& cause) { return Fail(RequestError(method, request.url, cause)); };
  auto own = checkRequest(method, request);
  if (!own) return fail(own.error());
  if (request.cancelled && request.cancelled()) return fail(ErrRequestCancelled());

  CurlTransport::Impl& t = *transport_->impl_;
  EasyHandle easy(t);
  if (!easy.h) return fail(Error("cannot make a transfer handle"));
  Exchange ex;
  ex.max_body = options_.max_body_bytes;
  ex.discard_body = options_.discard_body;
  ex.following = options_.follow_redirects;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  setTransfer(easy.h, t, request, ex, errbuf.data());
  setTls(easy.h, t);
  setLimits(easy.h, t, options_);
  setMethodAndBody(easy.h, method, request);
  setHeaders(easy, request, *own);

  CURLcode rc = curl_easy_perform(easy.h);
  if (rc == CURLE_WRITE_ERROR && ex.discarded) rc = CURLE_OK;
  if (rc != CURLE_OK) return fail(transferError(easy.h, rc, ex, options_, errbuf.data()));
  long code = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status_code = static_cast<int>(code);
  if (ex.response.status.empty()) ex.response.status = std::to_string(code);
  return std::move(ex.response);
}

namespace {

// Lexical clean-up of a path: repeated separators, "." and ".." elements.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

}  // namespace

Status CurlTransport::AddRootCAFromData(std::string_view data) {
  return AddAnchorFromData(data, [this](ByteView der) { return AddRootCA(der); });
}

Status CurlTransport::AddRootCAFromFile(std::string_view path) {
  auto data = ReadAnchorFile(cleanPath(path));
  if (!data) return Fail(data.error());
  if (AddRootCA(*data)) return {};
  auto block = misc::FirstPemBlock(AsText(*data));
  if (block && block->type == "CERTIFICATE") return AddRootCA(block->bytes);
  return Fail("Invalid pem data");
}

Status CurlTransport::AddRootCAsFromDirectory(std::string_view path) {
  return ForEachAnchorFile(cleanPath(path), [this](const std::string& file) { return AddRootCAFromFile(file); });
}

Result<std::shared_ptr<const Client>> NewStandaloneHttpsClient(const std::vector<Bytes>& roots, bool system_roots) {
  auto transport = std::make_shared<CurlTransport>(TransportOptions{});
  if (!system_roots) transport->TrustOnlyAddedAnchors();
  for (const Bytes& der : roots) {
    if (auto ok = transport->AddRootCA(der); !ok) return Fail(ok.error());
  }
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);
  return std::shared_ptr<const Client>(std::make_shared<CurlClient>(transport, options));
}

}  // namespace zelvo::http
