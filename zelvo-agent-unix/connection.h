#pragma once
// The daemon's current agent state and the handling of one agent request:
// the reload request answered here, every other handed to the agent library,
// and the AWS credentials chain started or stopped when a request changes
// the selected AWS role. The agent socket's connections (agent-socket.h)
// bring the requests.
//
// The state lock guards the current agent, its request authorizer, the
// parameters it was built from and the agent proxy. Only initAgent writes
// them; each request copies a snapshot under the lock and holds no daemon
// lock while it is handled. Lock order: the state lock, then the proxy's own
// lock.
//
// Threads: the daemon holds a fixed set whatever its load, at most
//   the event loop's (EventLoop::DefaultThreads, 2 to 4), which accept and
//     read every agent-socket and proxy-socket connection and answer the
//     requests that need no server call;
//   the server-call pool's (ServerCallThreads, 4 to 12), for the requests,
//     tunnel openings and keepalive calls that wait on the server;
//   the tunnel io threads (TunnelIo::kDefaultThreads, 2), which relay every
//     tunnel;
//   the main thread, the signal task, the AWS credentials chain's task and,
//     in command mode, the command's wait task.
// So at most 22, and a client, a waiting request or a held tunnel costs
// descriptors and buffers only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authorizer/api/authorizer.h"
#include "lib/base/error.h"
#include "lib/base/task-pool.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/crypto/x509.h"
#include "lib/secsh/private_key.h"
#include "lib/secsh/wire/wire.h"
#include "zelvo-agent-util/config.h"

namespace zelvo::agent {
class TunnelIo;
}
namespace zelvo::eventloop {
class EventLoop;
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
  std::shared_ptr<eventloop::EventLoop> loop;  // the same: where it reads its clients
  std::shared_ptr<TaskPool> calls;             // the server-call pool, which it shares
};

// The server-call pool's size: two threads per processor, at least 4 and at
// most 12; a request waiting beyond kMaxWaitingCalls others is refused.
int ServerCallThreads();
inline constexpr size_t kMaxWaitingCalls = 4096;

struct AgentSnapshot {
  agent::AgentPtr agent;
  api::AuthorizerPtr authorizer;
  std::shared_ptr<const AgentParams> params;  // shared: every request takes a snapshot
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

// The REST client of the current agent (null before the first initAgent);
// the AWS credentials chain is handed it.
agent::RestClientPtr currentRestClient();

// Handles one request body with the state of this moment: the reply frame,
// or an error for a request that cannot be read or answered.
Result<Bytes> HandleRequest(secsh::Reader body, agent::Context& keyring);

// True when HandleRequest may wait on the server for this body; the reader
// is not moved.
bool RequestNeedsServer(const secsh::Reader& body, const agent::Context& keyring);
// True when the request's only outcome is its answer, which a client that
// has gone cannot take; the reload changes the agent.
bool RequestOnlyAnswers(const secsh::Reader& body);

// True when the body is a reload request; the reader is not moved.
bool isUnixAgentMessage(const secsh::Reader& body);

// Handles one reload request: the reply frame, or an error for a body that
// cannot be read.
Result<Bytes> processUnixAgentMessage(secsh::Reader body, const agent::AgentPtr& agent, agent::Context& keyring,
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
