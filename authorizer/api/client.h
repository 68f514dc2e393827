#pragma once
// The client of the server's authorizer service (its CA): identities
// (certificates for the agent's key and principal keys), signatures with
// principal keys, the health check on behalf of a trusted gateway, and the
// CA list. Every call but the CA list is authorized by the request
// authorizer the caller passes.
//
// A Client is read-only after NewClient (the AddRootCA operations are set-up
// operations) and serves any number of threads at once; it holds the HTTP
// client it was given (shared) for as long as it lives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/api/api-records.h"
#include "authorizer/api/authorizer.h"
#include "lib/base/error.h"
#include "lib/secsh/certificate.h"
#include "lib/secsh/crypto/x509.h"
#include "lib/secsh/public_key.h"
#include "lib/utils/http/http.h"

namespace zelvo::api {

// Identity kinds, as the bits of the caller's mask. Both agents ask for
// kOpenSshCert | kSshPublicKey.
enum IdentityType : uint32_t {
  kOpenSshCert = 0x1,
  kX509Cert = 0x2,
  kSshPublicKey = 0x4,
  kRdpX509Cert = 0x8,
  kPassphrase = 0x10,
  kRdpPassphrase = 0x20,
  kOpenSshCertProxy = 0x40,
  kOpenSshCertMitm = 0x80,
};

// The largest identities reply that is decoded: its bytes, and its records
// as json::Bounds counts them (each certificate, each certificate of an X.509
// chain, each principal key). One certificate with its X.509 chain (user
// certificate and CA) takes 1,967 bytes of the reply and three records as the
// fake server gives it, a principal key about 400 bytes and one record, so
// both bounds hold 2,000 certificates with two-certificate chains twice over,
// or 16,384 principal keys, and each record pays for itself six times over
// at one per 64 bytes. A larger reply is refused before it is parsed, one
// with more records as the record past the bound starts, before it is built:
// junk (empty records, say) costs no more than the records before it, some
// 280 bytes each.
inline constexpr json::Bounds kIdentitiesReplyBounds{.bytes = 8u << 20, .records = 16384, .textPerRecord = 64};

struct IdentitiesRequest {
  secsh::PublicKeyPtr PublicKey;
  std::string HostID;  // each text empty when not wanted
  std::string Hostname;
  std::string Username;
  std::string Service;
  std::string RoleID;
};

struct PrincipalKey {
  std::string ID;
  std::string GroupID;
  secsh::PublicKeyPtr PublicKey;
};

struct IdentitiesResponse {
  std::vector<secsh::CertificatePtr> Certificates;
  std::vector<PrincipalKey> PrincipalKeys;
  std::string Passphrase;
};

struct CA {
  std::string ID;
  std::string GroupID;
  std::string Type;
  std::string PublicKey;
  int64_t Size = 0;
  std::string Comment;
  std::string PublicKeyString;
  std::optional<secsh::crypto::X509Certificate> X509Certificate;
};

// Serialises the request's key into "public_key" and copies the texts.
Result<ApiIdentitiesRequest> ConvertIdentitiesRequest(const IdentitiesRequest& request);
// Builds the caller's record from a reply; the first failure ends it and no
// partial result is returned.
Result<IdentitiesResponse> ConvertIdentitiesResponse(const secsh::PublicKey& request_key,
                                                     const ApiIdentitiesResponse& reply);
// "?type=" and the names of the mask's bits, escaped; "" when no known bit is set.
std::string IdentitiesQuery(uint32_t mask);
// The current local time in RFC 3339 with nanoseconds, trailing zeros of the
// fraction dropped, "Z" for UTC.
std::string ClientTime();

// Where a Client gets HTTP clients that no caller handed it: one that trusts
// exactly `roots` (DER; none: no server certificate is trusted), or, when
// `system_roots` is set, the platform's default client over the system's
// anchors. Neither has a time limit. Programs hand NewClient
// http::NewStandaloneHttpsClient; without a factory such requests fail with
// "No HTTP transport available".
using HttpClientFactory =
    std::function<Result<std::shared_ptr<const http::Client>>(const std::vector<Bytes>& roots, bool system_roots)>;

class Client {
 public:
  // The scheme-and-host root that every path follows.
  const std::string& CaApi() const { return caApi_; }

  // `cancelled` abandons the call (see http::CancelCheck), before the request is signed or while it runs.
  Status HealthCheck(const Authorizer& authorizer, const http::CancelCheck& cancelled = {}) const;
  Result<std::vector<CA>> GetCAs() const;
  Result<IdentitiesResponse> GetIdentities(const IdentitiesRequest& request, uint32_t mask,
                                           const Authorizer& authorizer, const http::CancelCheck& cancelled = {}) const;
  // The server's SSH signature blob for `data` under the principal key.
  Result<Bytes> SignWithPrincipalKey(std::string_view key_id, std::string_view group_id, const secsh::PublicKey& key,
                                     std::string_view signature_type, ByteView data, const Authorizer& authorizer,
                                     const http::CancelCheck& cancelled = {}) const;

  // Trust anchors of the Client's own TLS settings (a Client made without an
  // HTTP client); the server HTTPS client has its own, which programs use.
  Status AddRootCA(ByteView der);
  // Standard base64 (with "=") of text holding a PEM block; "Invalid PEM data" when none.
  Status AddRootCAFromData(std::string_view data);
  Status AddRootCAFromFile(const std::string& path);
  // AddRootCAFromFile of every entry whose name ends in ".cer"; the first failure stops.
  Status AddRootCAsFromDirectory(const std::string& path);
  // The anchors added so far, as DER.
  std::vector<Bytes> RootCAs() const;

  // Signs `request` when an authorizer is given (a failure sends nothing), then
  // performs it; a request already cancelled is neither signed nor sent.
  Result<http::Response> httpDo(http::Request& request, const Authorizer* authorizer) const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint,
                                                   std::shared_ptr<const http::Client> http_client,
                                                   HttpClientFactory factory);
  Result<std::shared_ptr<const http::Client>> makeHttpClient(const std::vector<Bytes>& roots, bool system_roots) const;
  Status rebuildOwnClient();

  std::string caApi_;
  struct TlsConfig {
    std::vector<Bytes> roots;
  };
  std::optional<TlsConfig> tlsConfig_;  // only for a Client made without an HTTP client
  HttpClientFactory factory_;
  std::shared_ptr<const http::Client> httpClient_;
  std::optional<Error> clientError_;  // why the own client could not be made
};

// Settles the scheme and host of `endpoint` (a URL, or "host[:port]" where a
// port of the form N443 means https) and makes a Client that performs its
// requests with `http_client`, or with one of its own from `factory` when that
// is null; the CA list is read with the factory's platform client.
Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint, std::shared_ptr<const http::Client> http_client,
                                          HttpClientFactory factory);

}  // namespace zelvo::api
