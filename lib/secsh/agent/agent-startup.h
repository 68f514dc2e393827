#pragma once
// What both agents wire at start-up the same way: the server clients over one
// HTTPS client, with the settings the server expects of every agent, and the
// labels of the ephemeral key. The programs add their own trust anchors to the
// HTTPS client before the clients are made, and their own key kind and comment.

#include <cstdint>
#include <memory>
#include <string>

#include "authorizer/api/client.h"
#include "lib/base/error.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent.h"

namespace zelvo::agent {

// The identity kinds both agents ask the authorizer service for.
inline constexpr uint32_t kAgentIdTypes = api::kOpenSshCert | api::kSshPublicKey;

// "Zelvo-SSH-Agent/<release>": the User-Agent of the agents' HTTPS client.
std::string AgentUserAgent();

// The clients of one server, sharing one HTTPS client.
struct ServerClients {
  std::shared_ptr<AgentOAUTHClient> oauth;
  RestClientPtr rest;
  ApiClientPtr api;
};

// The OAuth login client (the agents' client ID, no secret, their redirect
// path, PKCE with S256), the REST client and the authorizer API client (the
// authorizer API below the HTTPS client's base URL, over its HTTP client, with
// the standalone HTTPS clients for what it reads on its own). Fails only when
// the API client cannot take the base URL; then no client is returned.
Result<ServerClients> NewServerClients(const std::shared_ptr<AgentHttpsClient>& https);

// ID a fresh UUID text (36 characters), group ID "Agent-<pid>".
struct EphemeralKeyLabels {
  std::string id;
  std::string group_id;
};
// Fails only when no random UUID can be made; the error is the UUID's.
Result<EphemeralKeyLabels> NewEphemeralKeyLabels(uint32_t pid);

}  // namespace zelvo::agent
