/*
 * Builds the agent's HTTPS client. The constructor trims the base URL and creates one
 * CurlTransport shared by two CurlClients that differ only in follow_redirects, so trust anchors
 * added through the object reach both. NewRequest fills in method, URL and the stored User-Agent,
 * and NewAgentHttpsClient wraps the constructor in a shared_ptr.
 */
#include "lib/secsh/agent/agent-https-client.h"

namespace zelvo::agent {

namespace {

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

AgentHttpsClient::AgentHttpsClient(std::string_view baseURL, std::string_view userAgent)
    : baseURL_(trimTrailingSlashes(baseURL)),
      userAgent_(userAgent),
      transport_(std::make_shared<http::CurlTransport>(http::TransportOptions{})) {
  http::ClientOptions follow;
  http::ClientOptions noRedirect;
  noRedirect.follow_redirects = false;
  httpsClient_ = std::make_shared<http::CurlClient>(transport_, follow);
  httpsClientNoRedirect_ = std::make_shared<http::CurlClient>(transport_, noRedirect);
}

http::Request AgentHttpsClient::NewRequest(std::string_view method, std::string_view url) const {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  if (!userAgent_.empty()) request.headers.push_back(http::Header{"User-Agent", userAgent_});
  return request;
}

std::shared_ptr<AgentHttpsClient> NewAgentHttpsClient(std::string_view baseURL, std::string_view userAgent) {
  return std::make_shared<AgentHttpsClient>(baseURL, userAgent);
}

}  // namespace zelvo::agent
