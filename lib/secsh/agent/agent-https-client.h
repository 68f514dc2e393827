#pragma once
// The agent's HTTPS set-up toward the Zelvo server: the base URL, the
// User-Agent and two HTTP clients over one shared transport, one that follows
// redirects and one that returns them.
//
// Thread-safety: the clients may be used from any number of threads at once.
// The trust-anchor operations and the base URL and User-Agent setters are
// set-up operations: call them before the object is shared.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"
#include "lib/utils/http/http.h"
#include "lib/utils/http/https-transport.h"

namespace zelvo::agent {

class AgentHttpsClient {
 public:
  // Every trailing "/" of the base URL is removed.
  AgentHttpsClient(std::string_view baseURL, std::string_view userAgent);

  const std::string& GetBaseURL() const { return baseURL_; }
  void SetBaseURL(std::string_view url) { baseURL_ = std::string(url); }
  const std::string& GetUserAgent() const { return userAgent_; }
  void SetUserAgent(std::string_view agent) { userAgent_ = std::string(agent); }

  // The trust anchors of the shared transport (see http::CurlTransport).
  Status AddRootCA(ByteView der) { return transport_->AddRootCA(der); }
  Status AddRootCAFromData(std::string_view data) { return transport_->AddRootCAFromData(data); }
  Status AddRootCAFromFile(std::string_view path) { return transport_->AddRootCAFromFile(path); }
  Status AddRootCAsFromDirectory(std::string_view path) { return transport_->AddRootCAsFromDirectory(path); }

  // Follows redirects; 240 s per request.
  const std::shared_ptr<const http::Client>& HttpsClient() const { return httpsClient_; }
  // Returns redirects to the caller; 240 s per request.
  const std::shared_ptr<const http::Client>& HttpsClientNoRedirect() const { return httpsClientNoRedirect_; }
  // The trust anchors as DER (empty: system anchors), for connections made elsewhere.
  std::vector<Bytes> RootCAs() const { return transport_->RootCAs(); }

  // A request for `url` carrying the User-Agent header when the User-Agent is not empty.
  http::Request NewRequest(std::string_view method, std::string_view url) const;

 private:
  std::string baseURL_;
  std::string userAgent_;
  std::shared_ptr<http::CurlTransport> transport_;
  std::shared_ptr<const http::Client> httpsClient_;
  std::shared_ptr<const http::Client> httpsClientNoRedirect_;
};

// Builds the transport, TLS settings, cookie store and both clients; cannot fail.
std::shared_ptr<AgentHttpsClient> NewAgentHttpsClient(std::string_view baseURL, std::string_view userAgent);

}  // namespace zelvo::agent
