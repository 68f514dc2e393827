/*
 * Builds what both agents set up the same way at start-up: the three server clients over one
 * shared HTTPS client, and the labels for a new ephemeral key. The OAuth client is built first
 * because the REST client is handed it. The authorizer API client is the only step that can fail,
 * and its error passes through unchanged.
 */
#include "lib/secsh/agent/agent-startup.h"

#include <string_view>
#include <utility>

#include "lib/base/format.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/utils/crypt/crypt.h"
#include "lib/utils/http/https-transport.h"
#include "lib/version/version.h"

namespace zelvo::agent {

namespace {

// The OAuth client the server knows the agents as.
constexpr std::string_view kClientId = "zelvo-ui";
constexpr std::string_view kRedirectPath = "/oauth-callback";
constexpr std::string_view kPkceMethod = "S256";
// The authorizer service below the server's base URL.
constexpr std::string_view kAuthorizerApiPath = "/api/authorizer/v1";

}  // namespace

std::string AgentUserAgent() { return Format("Zelvo-SSH-Agent/%s", version::Version()); }

Result<ServerClients> NewServerClients(const std::shared_ptr<AgentHttpsClient>& https) {
  ServerClients clients;
  clients.oauth =
      NewAgentOAUTHClient(https, std::string(kClientId), "", std::string(kRedirectPath), std::string(kPkceMethod));
  clients.rest = NewAgentRestClient(https, clients.oauth);
  // The API base is the HTTPS client's base URL with the authorizer path appended. An endpoint the
  // API client rejects, such as one with an unparsable port, fails here, and the OAuth and REST
  // clients already built are dropped with the local set.
  auto api_client = api::NewClient(https->GetBaseURL() + std::string(kAuthorizerApiPath), https->HttpsClient(),
                                   &http::NewStandaloneHttpsClient);
  if (!api_client) return Fail(api_client.error());
  clients.api = std::move(*api_client);
  return clients;
}

Result<EphemeralKeyLabels> NewEphemeralKeyLabels(uint32_t pid) {
  auto id = crypt::UUIDv4();
  if (!id) return Fail(id.error());
  return EphemeralKeyLabels{std::move(*id), Format("Agent-%d", pid)};
}

}  // namespace zelvo::agent
