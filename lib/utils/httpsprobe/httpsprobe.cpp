/*
 * Classifies an endpoint by trying up to three ever weaker connections. Probe turns the text into
 * a URL with ParseAPIEndpoint, requests it first with a verifying client and then with
 * verification off, and at last only opens a TCP connection to host and port; the first success
 * sets Status. Both HTTP clients are built fresh on each call over transports of their own, never
 * follow redirects, discard the body, and share the capturePeerCertificate hook, which keeps the
 * first certificate of the latest handshake in Certificate.
 */
#include "lib/utils/httpsprobe/httpsprobe.h"

#include <memory>

#include "lib/base/format.h"
#include "lib/utils/hostport/hostport.h"
#include "lib/utils/hostport/matchers.h"
#include "lib/utils/http/endpoint.h"
#include "lib/utils/http/http.h"
#include "lib/utils/http/https-transport.h"
#include "lib/utils/httpsprobe/tcp_internal.h"

namespace zelvo::httpsprobe {

namespace {

// Host and port of "host:port" or "[v6]:port"; a text without a port has
// nothing to connect to.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  // "[::1]:8443" gives host "::1" and port "8443", and "[::1]" alone fails for the missing port.
  // Without brackets the text splits at its last colon, so "::1:80" fails for a colon left in the
  // host, while "host:" gives an empty port.
  std::string_view host, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail(Format("address %s: missing ']' in address", text));
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return Fail(Format("address %s: missing port in address", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(Format("address %s: missing port in address", text));
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(Format("address %s: too many colons in address", text));
    port = text.substr(colon + 1);
  }
  return std::make_pair(std::string(host), std::string(port));
}

}  // namespace

std::string String(HttpsProbeStatus status) {
  switch (status) {
    case HttpsProbeStatus::kUnknown:
      return "Unknown";
    case HttpsProbeStatus::kOK:
      return "OK";
    case HttpsProbeStatus::kUnknownCA:
      return "Unknown CA";
    case HttpsProbeStatus::kHTTP:
      return "HTTP";
    case HttpsProbeStatus::kTCP:
      return "TCP";
    case HttpsProbeStatus::kError:
      return "Error";
  }
  // Reached only by values outside the named enumerators.
  return Format("{HttpsProbeStatus %d}", static_cast<int>(status));
}

Result<APIEndpoint> ParseAPIEndpoint(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    auto url = http::ParseUrl(endpoint);
    if (!url) return Fail(url.error());
    return APIEndpoint{std::string(endpoint), url->host, std::move(*url)};  // the host is copied before the URL moves
  }
  // "([^:]+)(:(.+))?" over the whole text.
  auto m = hostport::MatchEndpoint(endpoint, hostport::EndpointScan::kWhole);
  if (!m) return Fail("Could not parse host and port from the endpoint");
  const std::string& port = m->port;
  auto scheme = http::SchemeForPort(port);
  if (!scheme) return Fail(Format("Invalid port number '%s': %v", port, scheme.error()));
  // Parsed stays empty here, so Probe parses this built URL itself.
  return APIEndpoint{Format("%s://%s", *scheme, endpoint), std::string(endpoint), std::nullopt};
}

HttpsProbe::HttpsProbe(HttpsProbeOptions options) : options_(std::move(options)) {}

HttpsProbe NewHttpsProbe(HttpsProbeOptions options) { return HttpsProbe(std::move(options)); }

// Runs inside each full handshake of either client. Because an unverified handshake comes after a
// failed verified one, a fallback leaves the later handshake's certificate in place.
void HttpsProbe::capturePeerCertificate(const std::vector<Bytes>& raw_certs, int verified_chains) {
  if (options_.out) {
    std::fprintf(options_.out, "%zu rawCerts, %d verifiedChains\n", raw_certs.size(), verified_chains);
    std::fflush(options_.out);
  }
  if (raw_certs.empty()) {
    Certificate.clear();
  } else {
    Certificate = raw_certs.front();
  }
}

zelvo::Status HttpsProbe::Probe(std::string_view endpoint) {
  // Resetting first means a reused probe carries nothing over from its last run, and an early
  // failure return leaves Status at Error.
  Status = HttpsProbeStatus::kError;
  Certificate.clear();
  auto ep = ParseAPIEndpoint(endpoint);
  if (!ep) return Fail(ep.error());
  EndpointURL = ep->URL;
  // A URL built from host[:port] is parsed here, so one that cannot be requested fails the call
  // rather than the probes.
  if (!ep->Parsed) {
    if (auto url = http::ParseUrl(EndpointURL); !url) return Fail(url.error());
  }
  const http::Request request{"GET", EndpointURL, {}, ""};

  // A redirect is an answer, never followed: it must not pin another host's certificate.
  auto makeClient = [&](bool verify) {
    http::TransportOptions transport;
    transport.verify = verify;
    // false leaves the TLS library's versions and curves, so a server is judged by what it offers
    // and not by the agent's floor.
    transport.agent_tls = false;
    transport.connect_timeout = options_.connect_timeout;
    transport.peer_certificate_hook = [this](const std::vector<Bytes>& raw, int chains) {
      capturePeerCertificate(raw, chains);
    };
    auto shared = std::make_shared<http::CurlTransport>(std::move(transport));
    if (verify) {
      // An anchor that does not parse leaves no verifying client: only unverified answers count.
      for (const Bytes& der : options_.roots) {
        // An explicitly typed null keeps both returns of the lambda the same type.
        if (auto ok = shared->AddRootCA(der); !ok) return std::unique_ptr<http::CurlClient>();
      }
    }
    http::ClientOptions client;
    client.follow_redirects = false;
    client.timeout = options_.timeout;
    client.discard_body = true;  // an answer is an answer: its body is never read
    return std::make_unique<http::CurlClient>(std::move(shared), client);
  };

  // Any response counts, a 404 or a 302 included, and a plain http URL succeeds here with no TLS
  // at all, which also gives OK.
  if (auto secure = makeClient(true); secure && secure->Do(request)) {
    Status = HttpsProbeStatus::kOK;
    return {};
  }
  // The unverified client adds no anchors, so it can never come back null.
  if (makeClient(false)->Do(request)) {
    Status = HttpsProbeStatus::kUnknownCA;
    return {};
  }
  // HostPort needs a port for the TCP attempt; without one no connection is tried and Status stays
  // Error.
  if (auto hp = splitHostPort(ep->HostPort);
      hp && internal::TcpReachable(hp->first, hp->second, options_.connect_timeout)) {
    Status = HttpsProbeStatus::kTCP;
  }
  // Success even when nothing connected: the outcome is carried by Status, not by the returned
  // value.
  return {};
}

}  // namespace zelvo::httpsprobe
