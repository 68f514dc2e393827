#pragma once
// The daemon's current agent state and the task that serves one agent-socket
// connection: frames in, the reload request answered here, every other
// request handed to the agent library, replies out, and the AWS credentials
// chain started or stopped when a request changes the selected AWS role.
//
// The state lock guards the current agent, its request authorizer, the
// parameters it was built from and the agent proxy. Only initAgent writes
// them; connection tasks copy a snapshot under the lock before each frame and
// hold no daemon lock while a request is handled. Lock order: the state lock,
// then the proxy's own lock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authorizer/api/authorizer.h"
#include "lib/base/error.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/crypto/x509.h"
#include "lib/secsh/private_key.h"
#include "lib/secsh/wire/wire.h"
#include "zelvo-agent-util/config.h"

namespace zelvo::agent {
class TunnelIo;
}

namespace zelvo::daemon {

// What an agent state is built from; copied whole wherever it goes.
struct AgentParams {
  std::string url;
  std::optional<secsh::crypto::X509Certificate> cert;
  std::string tlsCert;
  std::string tlsCertData;
  std::string userCredentials;
  std::string signerCredentials;
  std::string ssoAgent;
  std::string id;
  std::string secret;
  secsh::PrivateKeyPtr key;
  std::string configFileName;
  int proxyListener = -1;                     // used only when the agent proxy is first made
  std::shared_ptr<agent::TunnelIo> tunnelIo;  // the same: where its tunnels run
};

struct AgentSnapshot {
  agent::AgentPtr agent;
  api::AuthorizerPtr authorizer;
  AgentParams params;
};

// Takes the server of one trusted-server entry into `params`: its URL (logged
// as the base URL) and its certificate when it has one. Start-up and reload
// both read an entry this way; the error's text, line end included, is what
// both show.
Status useTrustedServer(const util::TrustedServerConfiguration& entry, AgentParams& params);

// Builds the server clients, the agent and the request authorizer from
// `params` and publishes them; the first call also makes the agent proxy on
// params.proxyListener, later calls re-point it (closing its tunnels). On
// error nothing changes and the error's text was printed on standard error.
Status initAgent(const AgentParams& params);

// The current state, copied under the state lock.
AgentSnapshot getAgentAuthorizer();

// The REST client of the current agent (null before the first initAgent).
agent::RestClientPtr currentRestClient();

// Serves one connection until it ends, then closes it.
void agentServer(int fd, agent::Context keyring);

// The frame loop of one connection; no error when the peer closed between frames.
Status processMessages(int fd, agent::Context& keyring);

// True when the body is a reload request; the reader is not moved.
bool isUnixAgentMessage(const secsh::Reader& body);

// Handles one reload request: the reply frame, or an error for a body that
// cannot be read.
Result<secsh::Bytes> processUnixAgentMessage(secsh::Reader body, const agent::AgentPtr& agent, agent::Context& keyring,
                                             const api::AuthorizerPtr& authorizer, const AgentParams& params);

// Splits "a:b" at the first ":"; none when the text has no ":".
std::optional<std::pair<std::string, std::string>> splitCredentials(std::string_view text);

// For the end of the process: stops the agent proxy, whose pending CONNECT
// requests are answered 503 "aborted" (waiting up to kProxyStopWait for
// that) and whose tunnels are closed.
inline constexpr std::chrono::milliseconds kProxyStopWait{2000};
void StopProxy();

// The callbacks installed in every agent.
void LoginNotifyHandler();
void LogoutNotifyHandler();
void LoginErrorHandler(const Error& err);
// The boxed notice that LoginErrorHandler writes for `err`.
std::string loginErrorNotice(const Error& err);

}  // namespace zelvo::daemon
