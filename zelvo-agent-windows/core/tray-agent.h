#pragma once
// The tray agent's process-wide agent state and the start-up steps that need
// no window: the ephemeral key, the server endpoint and extra root
// certificate from the option or the settings, and the server clients, made
// at start and replaced whole when the settings name a new server.
//
// A TrayAgent is made once by start-up and used on the window thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-startup.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/private_key.h"
#include "zelvo-agent-windows/registry/registry.h"

namespace zelvo::winagent {

// The endpoint text that stands for no server configured.
inline constexpr std::string_view kNoEndpoint = "zelvo";
// Menu command IDs of the tray popup menu; a command's low 4 bits are ignored.
enum MenuCommand : uint32_t {
  kCommandExit = 0x10,
  kCommandAbout = 0x20,
  kCommandLogin = 0x30,
  kCommandSettings = 0x40,
  kCommandConnections = 0x50,
};
struct MenuItem {
  std::string_view text;
  uint32_t id;
};
// The popup menu's items in their order; About is the default item.
inline constexpr MenuItem kTrayMenuItems[] = {
    {"&Login", kCommandLogin},       {"&Connections", kCommandConnections},
    {"&Settings", kCommandSettings}, {"&About", kCommandAbout},
    {"E&xit", kCommandExit},
};
inline constexpr uint64_t menuCommand(uint64_t wparam) { return wparam & ~uint64_t{0xF}; }

// The server clients of one endpoint.
using ApiClients = agent::ServerClients;

// Clients for `endpoint`, trusting `certificate` (DER) besides the system's
// roots; a certificate that does not parse is ignored. Fails only when the
// authorizer API client cannot take the endpoint.
Result<ApiClients> makeAPIClient(std::string_view endpoint, const std::optional<Bytes>& certificate);

// The ephemeral nistp521 key for process `pid`. The error's text is the
// start-up's fatal line without its line end.
Result<secsh::PrivateKeyPtr> makeEphemeralKey(uint32_t pid);

// The endpoint: `option` when it is not empty, else the settings' string
// value CaApiEndpoint as stored, else "zelvo".
std::string endpointSetting(Registry& registry, std::string_view option);
// The settings' binary value CaApiCertificate as stored; none when it cannot be read.
std::optional<Bytes> certificateSetting(Registry& registry);

// The server as the About window names it: empty for "zelvo", the host and
// port of a URL, any other text unchanged.
std::string aboutServerText(std::string_view server);

class TrayAgent {
 public:
  // The global agent over `clients` and `key`, the keyring holding the key,
  // and the stored authorizer over the clients' OAuth login client.
  TrayAgent(ApiClients clients, secsh::PrivateKeyPtr key);

  agent::Agent& Agent() { return *agent_; }
  const agent::AgentPtr& AgentPtr() const { return agent_; }
  agent::Context& Keyring() { return keyring_; }
  // The OAuth login client the stored authorizer wraps.
  const std::shared_ptr<agent::AgentOAUTHClient>& CurrentOAuth() const { return oauth_; }

  // Replaces the server clients with ones for `endpoint`, which drops the
  // login; on error the agent stays as it was. Selections and the keyring stay.
  Status setAPIEndpoint(std::string_view endpoint, const std::optional<Bytes>& certificate);

 private:
  agent::AgentPtr agent_;
  agent::Context keyring_;
  std::shared_ptr<agent::AgentOAUTHClient> oauth_;
};

}  // namespace zelvo::winagent
