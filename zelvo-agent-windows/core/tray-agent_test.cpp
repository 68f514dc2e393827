// Start-up steps of the tray agent that need no window: the ephemeral key,
// the endpoint and certificate from the option or the settings, the server
// clients and their replacement by a settings change, and the menu commands.

#include "zelvo-agent-windows/core/tray-agent.h"

#include <gtest/gtest.h>

#include "authorizer/api/authorizer.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/version/version.h"
#include "zelvo-agent-windows/registry/fake-registry.h"

namespace zelvo::winagent {
namespace {

using fakes::FakeRegistry;

TEST(TrayAgent, EphemeralKeyLabels) {
  // The group label carries the PID as "Agent-4242". The ID is a 36-character UUID whose version
  // digit, at index 14, is 4.
  auto key = makeEphemeralKey(4242);
  ASSERT_TRUE(key) << key.error().Message();
  auto* ecdsa = dynamic_cast<const secsh::EcdsaPrivateKey*>(key->get());
  ASSERT_NE(ecdsa, nullptr);
  EXPECT_EQ(ecdsa->Type, "nistp521");
  EXPECT_EQ(ecdsa->GroupID, "Agent-4242");
  EXPECT_EQ(ecdsa->Comment, "Zelvo Agent ephemeral key");
  ASSERT_EQ(ecdsa->ID.size(), 36u);
  EXPECT_EQ(ecdsa->ID[14], '4') << "a version-4 UUID: " << ecdsa->ID;
  // A second key for the same PID gets a fresh ID, so the ID does not come from the PID alone.
  auto other = makeEphemeralKey(4242);
  ASSERT_TRUE(other);
  EXPECT_NE(dynamic_cast<const secsh::EcdsaPrivateKey*>(other->get())->ID, ecdsa->ID);
}

TEST(TrayAgent, EndpointAndCertificateSettings) {
  FakeRegistry reg;
  // With nothing stored, both settings fall back: the endpoint is "zelvo" and there is no
  // certificate.
  EXPECT_EQ(endpointSetting(reg, ""), "zelvo");
  EXPECT_EQ(certificateSetting(reg), std::nullopt);
  reg.keys["SOFTWARE\\Ostrel\\Zelvo Agent"] = {{"CaApiEndpoint", std::string("https://ca.example:8443")},
                                               {"CaApiCertificate", Bytes{0x30, 0x82, 0x00}}};
  EXPECT_EQ(endpointSetting(reg, ""), "https://ca.example:8443");
  // The option wins over the stored endpoint; the certificate still comes from the settings.
  EXPECT_EQ(endpointSetting(reg, "https://other.example"), "https://other.example");
  EXPECT_EQ(certificateSetting(reg), (Bytes{0x30, 0x82, 0x00}));
  reg.keys["SOFTWARE\\Ostrel\\Zelvo Agent"] = {{"CaApiEndpoint", std::string("")},
                                               {"CaApiCertificate", std::string("not binary")}};
  // An empty stored endpoint stays empty. A certificate stored as a string fails GetBinary and
  // reads as none.
  EXPECT_EQ(endpointSetting(reg, ""), "");
  EXPECT_EQ(certificateSetting(reg), std::nullopt);
  reg.keys["SOFTWARE\\Ostrel\\Zelvo Agent"] = {{"CaApiEndpoint", uint32_t{7}}};
  // A DWORD endpoint is not a string, so the default comes back.
  EXPECT_EQ(endpointSetting(reg, ""), "zelvo");
}

TEST(TrayAgent, ServerClientsForEndpoints) {
  // "zelvo" itself is accepted as an endpoint, so the no-server case still yields all three
  // clients.
  for (std::string_view endpoint : {"zelvo", "https://ca.example:8443/", "http://127.0.0.1:1"}) {
    auto clients = makeAPIClient(endpoint, std::nullopt);
    ASSERT_TRUE(clients) << endpoint << ": " << clients.error().Message();
    EXPECT_NE(clients->api, nullptr);
    EXPECT_NE(clients->oauth, nullptr);
    EXPECT_NE(clients->rest, nullptr);
  }
  // A certificate that does not parse is ignored.
  EXPECT_TRUE(makeAPIClient("https://ca.example", Bytes{1, 2, 3}));
  // An endpoint that the authorizer client cannot take ends start-up.
  EXPECT_FALSE(makeAPIClient("ca.example:port", std::nullopt));
}

TEST(TrayAgent, AgentStateAndSettingsChange) {
  diag::SetDiscard(true);
  auto key = makeEphemeralKey(1);
  ASSERT_TRUE(key);
  auto clients = makeAPIClient("https://ca.example", std::nullopt);
  ASSERT_TRUE(clients);
  TrayAgent tray(*clients, *key);
  // IdTypes comes from kAgentIdTypes and the version from the build; the signer ID and config file
  // name stay empty.
  EXPECT_EQ(tray.Agent().IdTypes, 5u);
  EXPECT_EQ(tray.Agent().Version, version::Version());
  EXPECT_EQ(tray.Agent().SignerId, "");
  EXPECT_EQ(tray.Agent().ConfigFileName, "");
  // The keyring finds the ephemeral key by its public half.
  EXPECT_EQ(tray.Keyring().LookupKey(*(*key)->PublicKey()), *key);
  auto stored = std::dynamic_pointer_cast<const api::AgentAuthorizer>(tray.Agent().GetAuthorizer());
  ASSERT_NE(stored, nullptr);
  // The stored authorizer wraps exactly the OAuth client that came with the clients.
  EXPECT_EQ(stored->GetTokenProvider(), clients->oauth);

  auto old_oauth = tray.CurrentOAuth();
  // An endpoint that makeAPIClient rejects leaves both the OAuth client and the API client
  // unchanged.
  ASSERT_FALSE(tray.setAPIEndpoint("ca.example:port", std::nullopt));
  EXPECT_EQ(tray.CurrentOAuth(), old_oauth);
  EXPECT_EQ(tray.Agent().ApiClient, clients->api);

  // A good endpoint replaces the API, REST and OAuth clients and re-wraps the authorizer, while
  // the keyring keeps its key.
  ASSERT_TRUE(tray.setAPIEndpoint("https://new.example", std::nullopt));
  EXPECT_NE(tray.CurrentOAuth(), old_oauth);
  EXPECT_NE(tray.Agent().ApiClient, clients->api);
  EXPECT_EQ(tray.Agent().RestClient->GetBaseURL(), "https://new.example");
  stored = std::dynamic_pointer_cast<const api::AgentAuthorizer>(tray.Agent().GetAuthorizer());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetTokenProvider(), tray.CurrentOAuth());
  EXPECT_FALSE(tray.CurrentOAuth()->Status()) << "a new server starts logged out";
  EXPECT_EQ(tray.Keyring().LookupKey(*(*key)->PublicKey()), *key);
}

TEST(TrayAgent, AboutServerText) {
  const std::pair<std::string, std::string> cases[] = {
      {"zelvo", ""},
      {"https://ca.example:8443/base", "ca.example:8443"},
      {"https://[::1]:443", "[::1]:443"},
      {"http://ca.example", "ca.example"},
      {"", ""},
      {"zelvo2", ""},  // a URL reference without a host
      {"https://ca.example:port", "https://ca.example:port"},
      {"https://bad\x01host", "https://bad\x01host"},
  };
  // Covers the "zelvo" value, URLs with and without ports, IPv6 brackets kept, hostless text
  // giving empty, and text ParseUrl rejects returned unchanged.
  for (const auto& [server, text] : cases) EXPECT_EQ(aboutServerText(server), text) << server;
}

TEST(TrayAgent, MenuCommandsIgnoreTheirLowBits) {
  // The low 4 bits are cleared: 0x1F and 0x10 both give Exit, 0xF060 passes unchanged because its
  // low bits are already clear, and 0x0F becomes 0, which matches no command.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0x10, kCommandExit},     {0x1F, kCommandExit},        {0x21, kCommandAbout}, {0x30, kCommandLogin},
      {0x4A, kCommandSettings}, {0x5F, kCommandConnections}, {0xF060, 0xF060},      {0x0F, 0},
  };
  for (auto [wparam, command] : cases) EXPECT_EQ(menuCommand(wparam), command) << wparam;
}

}  // namespace
}  // namespace zelvo::winagent
