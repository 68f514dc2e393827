#include "zelvo-agent-windows/core/tray-agent.h"

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/base/format.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/utils/crypt/crypt.h"
#include "lib/utils/http/http.h"
#include "lib/version/version.h"

namespace zelvo::winagent {

Result<ApiClients> makeAPIClient(std::string_view endpoint, const std::optional<secsh::Bytes>& certificate) {
  auto https = agent::NewAgentHttpsClient(endpoint, Format("Zelvo-SSH-Agent/%s", version::Version()));
  // A stored certificate that does not parse leaves the system's roots alone in charge.
  if (certificate) (void)https->AddRootCA(*certificate);
  ApiClients clients;
  clients.oauth = agent::NewAgentOAUTHClient(https, "zelvo-ui", "", "/oauth-callback", "S256");
  clients.rest = agent::NewAgentRestClient(https, clients.oauth);
  auto api_client = api::NewClient(https->GetBaseURL() + "/api/authorizer/v1", https->HttpsClient());
  if (!api_client) return Fail(api_client.error());
  clients.api = std::move(*api_client);
  return clients;
}

Result<secsh::PrivateKeyPtr> makeEphemeralKey(uint32_t pid) {
  auto id = crypt::UUIDv4();
  if (!id) return Fail("Failed to create unique ephemeral key ID", id.error());
  auto key = secsh::GenerateEcdsaKey(*id, Format("Agent-%d", pid), "Zelvo Agent ephemeral key", "nistp521");
  if (!key) return Fail("Failed to create ephemeral key", key.error());
  return std::make_shared<secsh::EcdsaPrivateKey>(std::move(*key));
}

std::string endpointSetting(Registry& registry, std::string_view option) {
  if (!option.empty()) return std::string(option);
  auto stored = registry.GetString(kSettingsKey, kValueEndpoint);
  return stored ? std::move(*stored) : std::string(kNoEndpoint);
}

std::optional<secsh::Bytes> certificateSetting(Registry& registry) {
  auto stored = registry.GetBinary(kSettingsKey, kValueCertificate);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::string aboutServerText(std::string_view server) {
  if (server == kNoEndpoint) return "";
  if (auto url = http::ParseUrl(server)) return url->host;
  return std::string(server);
}

TrayAgent::TrayAgent(ApiClients clients, secsh::PrivateKeyPtr key)
    : agent_(agent::NewAgent(clients.api, key, clients.rest, std::string(version::Version()))), oauth_(clients.oauth) {
  agent_->IdTypes = kTrayIdTypes;
  keyring_.AddPrivateKey(std::move(key));
  agent_->SetAuthorizer(api::NewAgentAuthorizer(oauth_));
}

Status TrayAgent::setAPIEndpoint(std::string_view endpoint, const std::optional<secsh::Bytes>& certificate) {
  auto clients = makeAPIClient(endpoint, certificate);
  if (!clients) return Fail(clients.error());
  agent_->SetAPIClient(clients->api);
  agent_->SetRestClient(clients->rest);
  oauth_ = clients->oauth;
  agent_->SetAuthorizer(api::NewAgentAuthorizer(oauth_));
  return {};
}

}  // namespace zelvo::winagent
