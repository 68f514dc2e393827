#pragma once
// The HTTPS transport behind `http::Client`, implemented on libcurl.
//
// `CurlTransport` is what several HTTP clients share: the trust anchors, the
// TLS settings, a cookie store that consults the public-suffix list, the DNS
// and TLS session caches and the pool of open connections, so that requests
// of any client reuse connections. `CurlClient` is one HTTP client over a
// transport (redirect policy, overall time limit).
//
// Thread-safety: `CurlClient::Do` may be called from any number of threads at
// once. The trust-anchor operations are set-up operations: call them before
// the transport is shared.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "lib/utils/http/http.h"

namespace zelvo::http {

// Called once per full TLS handshake, inside it, with the DER certificates
// that the server sent (its own first) and the number of chains verified:
// 1 after a successful verification, 0 when verification is off. Never rejects.
using PeerCertificateHook = std::function<void(const std::vector<Bytes>& raw_certs, int verified_chains)>;

struct TransportOptions {
  // Verify the server's chain against the trust anchors and its host name.
  bool verify = true;
  // TLS 1.2 as the lowest version and the curves in the order P-521, X25519,
  // P-384, P-256; false leaves the TLS library's defaults.
  bool agent_tls = true;
  // Bound on opening a connection: the TCP connect and the TLS handshake. 0: none.
  std::chrono::milliseconds connect_timeout{30000};
  PeerCertificateHook peer_certificate_hook;
  // "host:port:address" entries that pin names to addresses without DNS (tests).
  std::vector<std::string> resolve;
};

class CurlTransport {
 public:
  explicit CurlTransport(TransportOptions options = {});
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Adds one DER certificate to the trust anchors. From the first added
  // certificate on, the system's anchors are no longer used. The anchor may be
  // a CA or a server's own certificate. A certificate that does not parse
  // changes nothing.
  Status AddRootCA(ByteView der);
  // Standard base64 (with "=") of PEM text; adds the certificate of the first
  // PEM block of any type. "Invalid PEM data" when there is no block.
  Status AddRootCAFromData(std::string_view data);
  // A DER or PEM file; for PEM the first block must be "CERTIFICATE", else
  // "Invalid pem data".
  Status AddRootCAFromFile(std::string_view path);
  // Every entry of the directory whose name ends in ".cer", in name order; the
  // first failure stops, earlier certificates stay added.
  Status AddRootCAsFromDirectory(std::string_view path);
  // Stops using the system's anchors now, before any certificate is added:
  // until one is, no server certificate verifies.
  void TrustOnlyAddedAnchors();
  // The anchors added, as DER, in the order added.
  std::vector<Bytes> RootCAs() const;
  const TransportOptions& Options() const;

  struct Impl;  // opaque: the libcurl and OpenSSL state

 private:
  friend class CurlClient;
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  bool follow_redirects = true;
  long max_redirects = 10;
  // Bound on the whole request: connecting, redirects and the body. 0: none.
  std::chrono::milliseconds timeout{240000};
  // Replies with a longer body fail.
  size_t max_body_bytes = 64u << 20;
  // The body is not read: the transfer ends once the head has arrived and the
  // response comes back with an empty body (the connection is not reused).
  bool discard_body = false;
};

// Names the cause of a request that failed because the server's certificate
// does not chain to a trust anchor; the cause's own text is the TLS library's.
const Error& ErrUnknownAuthority();

class CurlClient final : public Client {
 public:
  CurlClient(std::shared_ptr<CurlTransport> transport, ClientOptions options);

  // Sends the request over HTTP/1.1, never through a proxy. Adds no header of
  // its own but Host and Content-Length (no Accept, Expect, Accept-Encoding,
  // Content-Type or User-Agent). A header with an invalid name or a value
  // holding a control character other than tab fails the request unsent.
  Result<Response> Do(const Request& request) const override;

  const std::shared_ptr<CurlTransport>& Transport() const { return transport_; }

 private:
  std::shared_ptr<CurlTransport> transport_;
  ClientOptions options_;
};

// A redirect-following client without time limits over a transport of its
// own with the agent's TLS settings, trusting exactly `roots` (DER; none: no
// server), or the system's anchors when `system_roots` is set. Fails when a
// root does not parse. Programs hand it to the authorizer API client at
// start-up for the requests that no caller gave a client.
Result<std::shared_ptr<const Client>> NewStandaloneHttpsClient(const std::vector<Bytes>& roots, bool system_roots);

// The trust of a TLS connection made outside this transport (a websocket
// client over its own TLS stream), set up the way the transport's are.
struct TlsTrust {
  // DER anchors, each a CA or a server's own certificate; empty: the system's
  // anchors (SSL_CERT_FILE and SSL_CERT_DIR move them as they do for curl).
  std::vector<Bytes> roots;
  // The name or address the server's certificate must cover; a trailing "."
  // of a name is ignored. Empty: no host name check (the chain still is).
  std::string host;
  // TLS 1.2 as the lowest version and the agent's curve order.
  bool agent_tls = true;
};

// Applies `trust` to an OpenSSL `SSL_CTX*` (passed untyped so that callers need
// no OpenSSL header, e.g. asio::ssl::context::native_handle()): peer
// verification on, the anchors as the context's store with leaf anchors
// accepted, and the host name check. Fails when an anchor does not parse or
// the host is not a valid name or address.
Status ConfigureTlsContext(void* ssl_ctx, const TlsTrust& trust);

}  // namespace zelvo::http
