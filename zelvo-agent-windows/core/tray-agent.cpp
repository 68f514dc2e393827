/*
 * Builds what the tray agent needs before any window exists: HTTPS server clients for an endpoint,
 * an ephemeral ECDSA key labelled with the process ID, and the endpoint and certificate taken from
 * an option or the settings key. TrayAgent binds the clients and key into one agent, with a
 * keyring and an authorizer over the OAuth client. setAPIEndpoint swaps the API, REST and OAuth
 * clients together when the server changes.
 */
#include "zelvo-agent-windows/core/tray-agent.h"

#include "authorizer/api/authorizer.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/utils/http/http.h"
#include "lib/version/version.h"

namespace zelvo::winagent {

Result<ApiClients> makeAPIClient(std::string_view endpoint, const std::optional<Bytes>& certificate) {
  auto https = agent::NewAgentHttpsClient(endpoint, agent::AgentUserAgent());
  // A stored certificate that does not parse leaves the system's roots alone in charge.
  if (certificate) (void)https->AddRootCA(*certificate);
  return agent::NewServerClients(https);
}

Result<secsh::PrivateKeyPtr> makeEphemeralKey(uint32_t pid) {
  auto labels = agent::NewEphemeralKeyLabels(pid);
  // Both failures wrap the cause in a fixed text that start-up reports.
  if (!labels) return Fail("Failed to create unique ephemeral key ID", labels.error());
  auto key = secsh::GenerateEcdsaKey(labels->id, labels->group_id, "Zelvo Agent ephemeral key", "nistp521");
  if (!key) return Fail("Failed to create ephemeral key", key.error());
  return std::make_shared<secsh::EcdsaPrivateKey>(std::move(*key));
}

std::string endpointSetting(Registry& registry, std::string_view option) {
  if (!option.empty()) return std::string(option);
  // A stored empty string is returned as "", not "zelvo". Only a missing or non-string value falls
  // back to the default.
  auto stored = registry.GetString(kSettingsKey, kValueEndpoint);
  return stored ? std::move(*stored) : std::string(kNoEndpoint);
}

std::optional<Bytes> certificateSetting(Registry& registry) {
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
  agent_->IdTypes = agent::kAgentIdTypes;
  keyring_.AddPrivateKey(std::move(key));
  agent_->SetAuthorizer(api::NewAgentAuthorizer(oauth_));
}

Status TrayAgent::setAPIEndpoint(std::string_view endpoint, const std::optional<Bytes>& certificate) {
  auto clients = makeAPIClient(endpoint, certificate);
  // Failure returns before any member changes, so the agent keeps its old clients and login.
  if (!clients) return Fail(clients.error());
  agent_->SetAPIClient(clients->api);
  agent_->SetRestClient(clients->rest);
  oauth_ = clients->oauth;
  // The authorizer is rebuilt over the new OAuth client, which starts logged out, so the previous
  // login no longer applies.
  agent_->SetAuthorizer(api::NewAgentAuthorizer(oauth_));
  return {};
}

}  // namespace zelvo::winagent
