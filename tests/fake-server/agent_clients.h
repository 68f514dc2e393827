#pragma once
// The agent's three server clients signed in to a fake server as its test
// user: where the tests of the clients, connections and tunnels built on them
// start. Header only, so that the fake server's own library stays below the
// agent library; its users link both.

#include <memory>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "tests/fake-server/fake_server.h"

namespace zelvo::testing {

struct AgentClients {
  std::shared_ptr<agent::AgentHttpsClient> https;
  std::shared_ptr<agent::AgentOAUTHClient> oauth;
  std::shared_ptr<agent::AgentRestClient> rest;
};

// Clients that trust `server`'s CA, logged in as alice with the agent's
// User-Agent and OAuth client settings. Reset the server's auth service first
// where an earlier test may have changed it.
inline Result<AgentClients> LoggedInAgentClients(const FakeServer& server) {
  AgentClients c;
  c.https = agent::NewAgentHttpsClient(server.BaseURL(), "Zelvo-SSH-Agent/12.1");
  if (auto st = c.https->AddRootCAFromFile(server.CaCertFile()); !st) return Fail("CA", st.error());
  c.oauth = agent::NewAgentOAUTHClient(c.https, "zelvo-ui", "", "/oauth-callback", "S256");
  if (auto st = c.oauth->Login("alice", "alice-password"); !st) return Fail("login", st.error());
  c.rest = agent::NewAgentRestClient(c.https, c.oauth);
  return c;
}

}  // namespace zelvo::testing
