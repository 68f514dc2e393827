#pragma once
// The HTTPS probe of a server endpoint: does it answer over HTTPS with a
// certificate the trust anchors verify, only with verification off (and with
// which certificate), or does its port at least accept a TCP connection?
//
// A probe runs on its caller's thread and blocks it until the last attempt
// ends; every attempt is bounded in time. Each Probe call makes its own
// clients, so no TLS session or connection is reused and the peer-certificate
// hook sees every probe's handshake. One probe serves one caller at a time.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "lib/utils/http/http.h"

namespace zelvo::httpsprobe {

enum class HttpsProbeStatus : int {
  kUnknown = 0,    // not probed yet
  kOK = 1,         // answered with a verified certificate, or over plain HTTP
  kUnknownCA = 2,  // answered only with certificate verification off
  kHTTP = 3,       // defined; no probe gives it
  kTCP = 4,        // only a TCP connection succeeded
  kError = 5,      // nothing succeeded, or the endpoint text was refused
};

// "Unknown", "OK", "Unknown CA", "HTTP", "TCP", "Error"; any other value
// "{HttpsProbeStatus N}".
std::string String(HttpsProbeStatus status);

struct HttpsProbeOptions {
  // Bound on opening each connection (TCP connect and TLS handshake).
  std::chrono::milliseconds connect_timeout{10000};
  // Bound on each whole request.
  std::chrono::milliseconds timeout{20000};
  // Trust anchors of the verifying client as DER; empty: the system's anchors.
  std::vector<Bytes> roots;
  // Where the hook prints its line.
  std::FILE* out = stdout;
};

struct APIEndpoint {
  std::string URL;
  std::string HostPort;  // host, with ":port" when the endpoint names one
  // The URL as http::ParseUrl read it, when the endpoint was given as a URL;
  // none for a host or host:port, whose URL is not parsed here.
  std::optional<http::Url> Parsed;
};

// An "http://" or "https://" URL is taken as it is; "host" or "host:port"
// becomes https://host[:port] when there is no port or the port modulo 1000
// is 443, http otherwise.
Result<APIEndpoint> ParseAPIEndpoint(std::string_view endpoint);

class HttpsProbe {
 public:
  explicit HttpsProbe(HttpsProbeOptions options = {});

  HttpsProbeStatus Status = HttpsProbeStatus::kUnknown;
  // DER of the first certificate that the server sent in the probe's last
  // TLS handshake; empty when none took place.
  Bytes Certificate;
  // The URL that the last probe requested.
  std::string EndpointURL;

  // Probes a URL, or a host optionally followed by ":" and a port. Fails only
  // when the endpoint text is refused or no request can be made of it (status
  // Error); otherwise succeeds and leaves the result in Status and Certificate.
  zelvo::Status Probe(std::string_view endpoint);

  // The peer-certificate hook of both clients: prints the counts and keeps the
  // first certificate. Never rejects a handshake.
  void capturePeerCertificate(const std::vector<Bytes>& raw_certs, int verified_chains);

 private:
  HttpsProbeOptions options_;
};

// A new probe with status Unknown.
HttpsProbe NewHttpsProbe(HttpsProbeOptions options = {});

}  // namespace zelvo::httpsprobe
