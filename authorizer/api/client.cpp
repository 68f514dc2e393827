#include "authorizer/api/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "authorizer/api/services.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/localtime.h"
#include "lib/base/strings.h"
#include "lib/secsh/openssh_certificate.h"
#include "lib/secsh/x509_certificate.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/encoding/rfc3339.h"
#include "lib/utils/hostport/matchers.h"
#include "lib/utils/http/endpoint.h"
#include "lib/utils/http/trust-anchors.h"
#include "lib/utils/json/json.h"

namespace zelvo::api {

std::string apiError::String() const {
  // Code "E1" with message "bad" gives "E1: bad"; with no message it gives "E1"; with neither it
  // gives the status text, such as "404 Not Found".
  if (!ErrorMessage.empty()) return Format("%s: %s", ErrorCode, ErrorMessage);
  if (!ErrorCode.empty()) return ErrorCode;
  return HttpStatus;
}

namespace {

constexpr std::string_view kJsonType = "application/json";

// A non-200 reply's error record; an undecodable body leaves code and message empty.
apiError replyError(const http::Response& resp) {
  apiError e;
  // A body that does not decode leaves the record empty, so String() falls back to the status
  // text.
  if (auto decoded = json::Decode<apiError>(resp.body)) e = std::move(*decoded);
  e.HttpStatus = resp.status;
  return e;
}

// A request whose URL parses; the parser's error otherwise, before anything is signed or sent.
Result<http::Request> newRequest(std::string method, std::string url) {
  // The URL is only parsed to validate it; the request keeps the original string.
  if (auto parsed = http::ParseUrl(url); !parsed) return Fail(parsed.error());
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

Result<http::Request> jsonPost(std::string url, std::string body) {
  auto req = newRequest("POST", std::move(url));
  if (!req) return Fail(req.error());
  req->headers.push_back({"Content-Type", std::string(kJsonType)});
  req->body = std::move(body);
  return req;
}

// Scheme and host part of an endpoint that is not a URL.
Result<std::string> endpointScheme(const std::string& endpoint) {
  // "([^:]+)(:(.+))?" where neither "[^:]" nor "." matches a line break.
  auto m = hostport::MatchEndpoint(endpoint);
  // A failed match or an embedded NUL byte is rejected.
  if (!m || endpoint.find('\0') != std::string::npos) return Fail("Malformed API endpoint");
  const std::string& port = m->port;
  // The scheme comes from the port; a port SchemeForPort does not accept fails here.
  auto scheme = http::SchemeForPort(port);
  if (!scheme) return Fail("Invalid port number");
  return scheme;
}

}  // namespace

// Bit i selects kNames[i]. For example, mask 5 (bits 0 and 2) lists "openssh-cert,ssh-public-key"
// before escaping. Bits above 7 are ignored, and mask 0 adds no query at all.
std::string IdentitiesQuery(uint32_t mask) {
  static constexpr std::string_view kNames[] = {"openssh-cert",       "x509-cert",        "ssh-public-key",
                                                "rdp-x509-cert",      "passphrase",       "rdp-passphrase",
                                                "openssh-cert-proxy", "openssh-cert-mitm"};
  std::vector<std::string_view> names;
  for (size_t bit = 0; bit < std::size(kNames); bit++) {
    if ((mask & (1u << bit)) != 0) names.push_back(kNames[bit]);
  }
  if (names.empty()) return "";
  return "?type=" + http::QueryEscape(Join(names, ","));
}

std::string ClientTime() { return misc::FormatRFC3339Nano(misc::LocalDateTime(std::chrono::system_clock::now())); }

// ---- conversions ----

Result<ApiIdentitiesRequest> ConvertIdentitiesRequest(const IdentitiesRequest& request) {
  // A request without a key fails before anything is encoded.
  if (!request.PublicKey) return Fail("No public key");
  auto blob = request.PublicKey->Serialize();
  if (!blob) return Fail(blob.error());
  ApiIdentitiesRequest out;
  out.PublicKey = misc::RawStdEncoding.EncodeToString(*blob);
  out.HostID = request.HostID;
  out.Hostname = request.Hostname;
  out.Username = request.Username;
  out.Service = request.Service;
  out.RoleID = request.RoleID;
  return out;
}

Result<IdentitiesResponse> ConvertIdentitiesResponse(const secsh::PublicKey& request_key,
                                                     const ApiIdentitiesResponse& reply) {
  // Records keep the reply's order, and any bad entry fails the whole reply; no partial result is
  // returned.
  IdentitiesResponse out;
  for (const auto& cert : reply.Certificates) {
    if (cert.Type == "X.509") {
      std::vector<Bytes> chain;
      for (const auto& der : cert.Chain) {
        auto decoded = misc::RawStdEncoding.DecodeString(der);
        if (!decoded) return Fail(decoded.error());
        chain.push_back(std::move(*decoded));
      }
      // The certificate takes the request key's ID and a comment naming that key.
      auto made = secsh::MakeX509Certificate(chain, request_key.ID(),
                                             Format("X.509 certificate for public key '%s'", request_key.Comment()));
      if (!made) return Fail(made.error());
      out.Certificates.push_back(std::move(*made));
    } else if (cert.Type == "OpenSSH") {
      auto blob = misc::RawStdEncoding.DecodeString(cert.Data);
      if (!blob) return Fail(blob.error());
      auto made =
          secsh::DecodeOpenSshCertificate(*blob, request_key.ID(), request_key.GroupID(),
                                          Format("OpenSSH certificate for public key '%s'", request_key.Comment()));
      if (!made) return Fail(made.error());
      out.Certificates.push_back(std::move(*made));
    } else {
      return Fail(Format("Unknown certificate type: %s", cert.Type));
    }
  }
  for (const auto& key : reply.PrincipalKeys) {
    auto blob = misc::RawStdEncoding.DecodeString(key.PublicKey);
    if (!blob) return Fail(blob.error());
    auto decoded = secsh::DecodePublicKey(*blob, key.ID, key.GroupID, key.Comment);
    if (!decoded) return Fail(decoded.error());
    out.PrincipalKeys.push_back(PrincipalKey{key.ID, key.GroupID, std::move(*decoded)});
  }
  out.Passphrase = reply.Passphrase;
  return out;
}

// ---- Client ----

Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint, std::shared_ptr<const http::Client> http_client,
                                          HttpClientFactory factory) {
  std::string text(endpoint);
  std::string scheme, host;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    auto url = http::ParseUrl(text);
    if (!url) return Fail(url.error());
    scheme = url->scheme == "https" ? "https" : "http";
    host = url->host;
  } else {
    auto s = endpointScheme(text);
    if (!s) return Fail(s.error());
    scheme = std::move(*s);
    // A bare endpoint such as "host:port" is used whole as the host, with the scheme chosen from
    // its port.
    host = text;
  }
  auto client = std::shared_ptr<Client>(new Client());
  client->caApi_ = scheme + "://" + host;
  client->factory_ = std::move(factory);
  // With a shared client tlsConfig_ stays empty, which is how AddRootCA knows to refuse.
  if (http_client) {
    client->httpClient_ = std::move(http_client);
  } else {
    client->tlsConfig_.emplace();
    (void)client->rebuildOwnClient();  // a missing transport surfaces on the first request
  }
  return client;
}

Result<std::shared_ptr<const http::Client>> Client::makeHttpClient(const std::vector<Bytes>& roots,
                                                                   bool system_roots) const {
  if (!factory_) return Fail("No HTTP transport available");
  return factory_(roots, system_roots);
}

Status Client::rebuildOwnClient() {
  // The client's own transport is built with system_roots false, unlike GetCAs.
  auto made = makeHttpClient(tlsConfig_->roots, false);
  if (!made) {
    // The error is stored so httpDo can report why there is no transport.
    clientError_ = made.error();
    httpClient_.reset();
    return Fail(made.error());
  }
  clientError_.reset();
  httpClient_ = std::move(*made);
  return {};
}

Result<http::Response> Client::httpDo(http::Request& request, const Authorizer* authorizer) const {
  // Signing may wait for a token refresh: not for a caller that has gone.
  if (request.cancelled && request.cancelled()) {
    return Fail(http::RequestError(request.method, request.url, http::ErrRequestCancelled()));
  }
  if (authorizer) {
    if (auto st = authorizer->Sign(request); !st) return Fail(st.error());
  }
  // A missing transport is found only after signing has run.
  if (!httpClient_) return Fail(clientError_ ? *clientError_ : Error("No HTTP transport available"));
  return httpClient_->Do(request);
}

Status Client::HealthCheck(const Authorizer& authorizer, const http::CancelCheck& cancelled) const {
  auto body = json::Encode(ApiHealthCheckRequest{ClientTime()});
  if (!body) return Fail("Failed to create health check request", body.error());
  auto req = jsonPost(caApi_ + std::string(services::kAuthorizerHealthCheck), std::move(*body));
  if (!req) return Fail("Failed to create health check request", req.error());
  req->cancelled = cancelled;
  auto resp = httpDo(*req, &authorizer);
  if (!resp) return Fail("HTTP request failed", resp.error());
  // Errors ["a", "b"] in a 200 reply give "Error: a, b".
  if (resp->status_code == 200) {
    auto decoded = json::Decode<ApiHealthCheckResponse>(resp->body);
    if (!decoded) return Fail("Malformed response from the server", decoded.error());
    if (decoded->Errors.empty()) return {};
    std::string joined;
    for (const auto& e : decoded->Errors) joined += (joined.empty() ? "" : ", ") + e;
    return Fail("Error: " + joined);
  }
  // Unlike replyError, an undecodable error body fails here as a malformed response.
  auto decoded = json::Decode<apiError>(resp->body);
  if (!decoded) return Fail("Malformed response from the server", decoded.error());
  decoded->HttpStatus = resp->status;
  return Fail("HTTP error: " + decoded->String());
}

Result<std::vector<CA>> Client::GetCAs() const {
  // The CA list is read with the platform's default client, not the server's trust anchors.
  auto platform = makeHttpClient({}, true);
  if (!platform) return Fail(platform.error());
  auto req = newRequest("GET", caApi_ + std::string(services::kAuthorizerCAs));
  if (!req) return Fail(req.error());
  // Sent without an authorizer and not through httpDo, so there is no cancel check.
  auto resp = (*platform)->Do(*req);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(replyError(*resp).String());
  auto decoded = json::Decode<std::vector<ApiCA>>(resp->body);
  if (!decoded) return Fail(decoded.error());
  std::vector<CA> out;
  for (const auto& a : *decoded) {
    CA ca{a.ID, a.GroupID, a.Type, a.PublicKey, a.Size, a.Comment, a.PublicKeyString, std::nullopt};
    if (!a.X509Certificate.empty()) {
      // Padded standard base64 here, unlike the unpadded fields in the other replies.
      auto der = misc::StdEncoding.DecodeString(a.X509Certificate);
      if (!der) return Fail(der.error());
      auto cert = secsh::crypto::ParseX509Certificate(*der);
      if (!cert) return Fail(cert.error());
      ca.X509Certificate = std::move(*cert);
    }
    out.push_back(std::move(ca));
  }
  return out;
}

Result<IdentitiesResponse> Client::GetIdentities(const IdentitiesRequest& request, uint32_t mask,
                                                 const Authorizer& authorizer,
                                                 const http::CancelCheck& cancelled) const {
  auto api_request = ConvertIdentitiesRequest(request);
  if (!api_request) return Fail(api_request.error());
  auto body = json::Encode(*api_request);
  if (!body) return Fail(body.error());
  auto req = jsonPost(caApi_ + std::string(services::kAuthorizerIdentities) + IdentitiesQuery(mask), std::move(*body));
  if (!req) return Fail(req.error());
  req->cancelled = cancelled;
  auto resp = httpDo(*req, &authorizer);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(replyError(*resp).String());
  // The bounds cap body size and record count; the two limit errors become the "too large"
  // messages below.
  auto decoded = json::Decode<ApiIdentitiesResponse>(resp->body, kIdentitiesReplyBounds);
  if (!decoded) {
    if (decoded.error() == json::ErrTooManyBytes()) {
      return Fail(Format("Identities response too large: %d bytes", resp->body.size()));
    }
    if (decoded.error() == json::ErrTooManyRecords()) {
      // RecordsFor gives the record limit that applied for this body size.
      return Fail(Format("Identities response too large: more than %d records",
                         kIdentitiesReplyBounds.RecordsFor(resp->body.size())));
    }
    return Fail(decoded.error());
  }
  // request.PublicKey is known to be set because ConvertIdentitiesRequest succeeded.
  return ConvertIdentitiesResponse(*request.PublicKey, *decoded);
}

Result<Bytes> Client::SignWithPrincipalKey(std::string_view key_id, std::string_view group_id,
                                           const secsh::PublicKey& key, std::string_view signature_type, ByteView data,
                                           const Authorizer& authorizer, const http::CancelCheck& cancelled) const {
  auto blob = key.Serialize();
  if (!blob) return Fail(blob.error());
  ApiSignRequest sign{std::string(key_id), std::string(group_id), misc::RawStdEncoding.EncodeToString(*blob),
                      std::string(signature_type), misc::RawStdEncoding.EncodeToString(data)};
  auto body = json::Encode(sign);
  if (!body) return Fail(body.error());
  // The format takes the base URL, then the group ID as unpadded URL-safe base64 path-escaped,
  // then the query-escaped key ID.
  std::string url = Format(services::kAuthorizerPrincipalSign, caApi_,
                           http::PathEscape(misc::RawURLEncoding.EncodeToString(group_id)), http::QueryEscape(key_id));
  auto req = jsonPost(std::move(url), std::move(*body));
  if (!req) return Fail(req.error());
  req->cancelled = cancelled;
  auto resp = httpDo(*req, &authorizer);
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) {
    apiError e = replyError(*resp);
    // Only the message is used; without one the status text is reported.
    if (!e.ErrorMessage.empty()) return Fail(e.ErrorMessage);
    return Fail(Format("CA operation failed: %s", resp->status));
  }
  auto decoded = json::Decode<ApiSignResponse>(resp->body);
  if (!decoded) return Fail(decoded.error());
  // An empty signature is rejected explicitly, since it would decode to empty bytes.
  if (decoded->Signature.empty()) return Fail("CA didn't return signature");
  auto signature = misc::RawStdEncoding.DecodeString(decoded->Signature);
  if (!signature) return Fail(signature.error());
  return std::move(*signature);
}

// ---- trust anchors ----

Status Client::AddRootCA(ByteView der) {
  // The DER is parsed first, so an invalid certificate is reported even for a shared client.
  auto cert = secsh::crypto::ParseX509Certificate(der);
  if (!cert) return Fail(cert.error());
  if (!tlsConfig_) return Fail("The trust anchors belong to the shared HTTP client");
  // Roots are appended with no duplicate check, and the client is rebuilt on each addition.
  tlsConfig_->roots.emplace_back(der.begin(), der.end());
  (void)rebuildOwnClient();  // a missing transport surfaces on the first request
  return {};
}

// A copy; empty when the HTTP client is shared.
std::vector<Bytes> Client::RootCAs() const { return tlsConfig_ ? tlsConfig_->roots : std::vector<Bytes>{}; }

Status Client::AddRootCAFromData(std::string_view data) {
  // AddRootCA runs once for each certificate the data yields, and its status is passed back.
  return http::AddAnchorFromData(data, [this](ByteView der) { return AddRootCA(der); });
}

Status Client::AddRootCAFromFile(const std::string& path) {
  auto content = http::ReadAnchorFile(path);
  if (!content) return Fail(content.error());
  return AddRootCA(*content);
}

Status Client::AddRootCAsFromDirectory(const std::string& path) {
  // Each anchor file found goes through AddRootCAFromFile.
  return http::ForEachAnchorFile(path, [this](const std::string& file) { return AddRootCAFromFile(file); });
}

}  // namespace zelvo::api
