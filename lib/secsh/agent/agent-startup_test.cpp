#include "lib/secsh/agent/agent-startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/status.h"

namespace zelvo::agent {
namespace {

// The settings the server expects of every agent, as the clients show them.
TEST(ServerClients, CarryTheAgentsSettings) {
  auto https = NewAgentHttpsClient("https://h.example:8443/", AgentUserAgent());
  auto clients = NewServerClients(https);
  ASSERT_OK(clients);
  EXPECT_EQ(https->GetUserAgent(), "Zelvo-SSH-Agent/12.1");
  EXPECT_EQ(clients->api->CaApi(), "https://h.example:8443");
  ASSERT_NE(clients->rest, nullptr);
  // No login has started yet, so there is no PKCE challenge to show.
  EXPECT_THAT(clients->oauth->String(),
              ::testing::EndsWith(" client_id: 'zelvo-ui' redirect_uri: '/oauth-callback' pkce_challenge: '' "
                                  "pkce_challenge_method: 'S256'"));
  EXPECT_EQ(kAgentIdTypes, 5u);
}

// A base URL that the API client cannot take fails the whole set.
TEST(ServerClients, EndpointTheApiClientRefuses) {
  auto clients = NewServerClients(NewAgentHttpsClient("ca.example:port", AgentUserAgent()));
  ASSERT_FALSE(clients.has_value());
  EXPECT_EQ(clients.error().Message(), "Invalid port number");
}

// The CA list is read with a standalone client of its own: it reaches the
// network (and fails there) instead of finding no transport.
TEST(ServerClients, CaListHasATransport) {
  auto clients = NewServerClients(NewAgentHttpsClient("https://127.0.0.1:1", AgentUserAgent()));
  ASSERT_OK(clients);
  auto cas = clients->api->GetCAs();
  ASSERT_FALSE(cas.has_value());
  EXPECT_THAT(cas.error().Message(), ::testing::Not(::testing::HasSubstr("No HTTP transport available")));
}

TEST(EphemeralKeyLabels, FreshIdAndTheProcessGroup) {
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto labels = NewEphemeralKeyLabels(4242);
    ASSERT_OK(labels);
    EXPECT_THAT(labels->id,
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(labels->group_id, "Agent-4242");
    ids.insert(labels->id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace zelvo::agent
