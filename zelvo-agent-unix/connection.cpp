/*
 * Keeps the daemon's single current agent state (agent, request authorizer, build parameters and
 * agent proxy) in one process-wide mutex-guarded object, and handles each agent request against a
 * copy of it. initAgent builds the HTTPS clients, the agent and its authorizer from AgentParams
 * outside the lock. Under the lock it then starts the proxy on the first call, or hands the
 * existing proxy the new REST client, and replaces the state. HandleRequest takes a snapshot and
 * answers reload requests itself, by re-reading the configuration file and calling initAgent
 * again. Every other request goes to the agent library, and a change of the selected AWS role
 * starts or stops the credentials chain.
 */
#include "zelvo-agent-unix/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "authorizer/api/client.h"
#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/mutex.h"
#include "lib/base/strings.h"
#include "lib/base/task.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/agent-startup.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "lib/version/version.h"
#include "zelvo-agent-unix/aws-credentials.h"
#include "zelvo-agent-unix/proxy/agent-proxy.h"
#include "zelvo-agent-util/config.h"
#include "zelvo-agent-util/pem.h"

namespace zelvo::daemon {

namespace {

// The state lock comes before the proxy's own lock.
struct CurrentAgent {
  // Held while the fields below are read or replaced, while initAgent starts or re-points the
  // proxy, and while LogoutNotifyHandler closes the proxy's connections; requests release it once
  // they have their snapshot.
  Mutex mu;
  agent::AgentPtr agent GUARDED_BY(mu);
  api::AuthorizerPtr authorizer GUARDED_BY(mu);
  std::shared_ptr<const AgentParams> params GUARDED_BY(mu);
  std::shared_ptr<AgentProxy> proxy GUARDED_BY(mu);
};
// A function-local static is built on first use, so every caller shares one state regardless of
// static initialization order.
CurrentAgent& currentAgent() {
  static CurrentAgent state;
  return state;
}

// The proxy on `listener`, served on the event loop for the process's life.
Result<std::shared_ptr<AgentProxy>> startProxy(const AgentParams& p, agent::RestClientPtr rest) {
  // The listener, its bound path, the tunnel io threads, the event loop and the server-call pool
  // all come from p; only the REST client is later replaced, through SetRestClient.
  auto proxy = NewAgentProxy(p.proxyListener, posix::BoundPath(p.proxyListener), std::move(rest), p.tunnelIo, p.loop,
                             p.calls);
  if (auto st = proxy->Start(); !st) return Fail(Error("Internal error", st.error()));
  return proxy;
}

// Prints the message on standard error and returns it as a failure, so a caller can print and
// return in one step; initAgent's "error already printed" contract rests on this.
std::unexpected<Error> printed(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return Fail(err);
}

Result<api::AuthorizerPtr> requestAuthorizer(const AgentParams& p,
                                             const std::shared_ptr<agent::AgentOAUTHClient>& oauth) {
  // Order of choice: an SSO agent string wins and is split at ';' (e.g. "A;C" gives {"A","C"})
  // even if user credentials are set; with no user credentials the OAuth client authorizes;
  // otherwise a 'username:password' pair is used.
  if (!p.ssoAgent.empty()) return api::AuthorizerPtr(api::NewSsoAgentAuthorizer(Split(p.ssoAgent, ';')));
  if (p.userCredentials.empty()) return api::AuthorizerPtr(api::NewAgentAuthorizer(oauth));
  auto pair = splitCredentials(p.userCredentials);
  if (!pair) return Fail("Invalid user credentials, expected 'username:password'");
  return api::AuthorizerPtr(api::NewPasswordAuthorizer(pair->first, pair->second));
}

Status setSigner(agent::Agent& a, const AgentParams& p) {
  // Explicit signer credentials take precedence over the configuration's id and secret; with
  // neither, no signer is set and the call still succeeds.
  if (!p.signerCredentials.empty()) {
    auto pair = splitCredentials(p.signerCredentials);
    if (!pair) return Fail("Invalid signer credentials, expected 'id:secret'");
    a.SetSigner(pair->first, pair->second);
  } else if (!p.id.empty()) {
    a.SetSigner(p.id, p.secret);
  }
  return {};
}

// What follows a request that changed the selected AWS role: start the
// credentials chain for the new role, or stop it and clear the block.
Status awsRoleChanged(const agent::AgentPtr& a) {
  const std::string& path = AWSCredentialsPath();
  struct stat st {};
  // An empty path has no errno of its own, so it is reported as ENOENT; any stat failure stops the
  // credentials timer before the printed error is returned.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    const auto failed = printed(posix::OsError("stat", path, path.empty() ? ENOENT : errno));
    stopCredentialsTimer();
    return failed;
  }
  // With a role selected, the token fetch starts and is given currentRestClient to reach the
  // server; with none, the timer stops and the file's block is overwritten with an empty value.
  if (a->GetSelectedAWSRole()) {
    auto started = fetchAWSTemporaryToken(a, path, currentRestClient);
    if (!started) return printed(started.error());
    return started;
  }
  stopCredentialsTimer();
  if (auto cleared = modifyAWSConfigFile(path, "", nullptr); !cleared) return printed(cleared.error());
  return {};
}

// A request for the agent library. The handler's answer is always sent; only
// the AWS role request itself reports a failed credentials update.
Result<Bytes> handleAgentRequest(secsh::Reader body, const AgentSnapshot& snap, agent::Context& keyring) {
  // The type byte is peeked before ProcessMessage consumes the reader; an empty body yields 0.
  const uint8_t type = body.Rest().empty() ? 0 : body.Rest()[0];
  // Compared by pointer before and after, so any request that replaces or clears the selection
  // triggers the credentials update, whatever its type.
  const agent::RolePtr before = snap.agent->GetSelectedAWSRole();
  Result<Bytes> reply = snap.agent->ProcessMessage(body, keyring, snap.authorizer);
  if (snap.agent->GetSelectedAWSRole() != before) {
    if (auto st = awsRoleChanged(snap.agent); !st) {
      diag::Printf("AWS credentials update failed: %v", st.error());
      // Only a successful role-selection request has its reply replaced by a failure frame
      // carrying the update's message; other requests keep their reply and the failure is only
      // logged.
      if (reply && type == agent::SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST) {
        return snap.agent->SendAgentFailure(st.error().Message());
      }
    }
  }
  return reply;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitCredentials(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first ':' splits, so the second half may itself hold colons: "bob:pa:ss" gives
  // ("bob", "pa:ss"), and ":" gives two empty strings.
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Status useTrustedServer(const util::TrustedServerConfiguration& entry, AgentParams& params) {
  // The URL is set even if the certificate then fails to decode; callers stop on that error. An
  // entry without a certificate leaves params.cert unchanged.
  params.url = entry.URL;
  diag::Printf("Zelvo server base URL: %s", entry.URL);
  if (entry.TlsCert.empty()) return {};
  auto cert = util::DecodePEMCertificate(entry.TlsCert);
  if (!cert) {
    return Fail(Format("Failed to decode trusted Zelvo server '%s' certificate: %v\n", entry.URL, cert.error()));
  }
  params.cert = std::move(*cert);
  return {};
}

Status initAgent(const AgentParams& p) {
  auto https = agent::NewAgentHttpsClient(p.url, agent::AgentUserAgent());
  // The trusted-server certificate, the base64 data and the file can all apply together, each
  // added as a further root.
  if (p.cert) {
    if (auto st = https->AddRootCA(p.cert->der); !st) return printed(Error("Could not add CA certificate", st.error()));
  }
  if (!p.tlsCertData.empty()) {
    if (auto st = https->AddRootCAFromData(p.tlsCertData); !st) {
      return printed(Error("Could not add CA certificate", st.error()));
    }
  }
  if (!p.tlsCert.empty()) {
    if (auto st = https->AddRootCAFromFile(p.tlsCert); !st) {
      return printed(Error("Could not read CA certificate", st.error()));
    }
  }
  auto clients = agent::NewServerClients(https);
  if (!clients) return printed(Error("Internal error"));
  const agent::RestClientPtr& rest = clients->rest;
  agent::AgentPtr a = agent::NewAgent(clients->api, p.key, rest, std::string(version::Version()));
  a->IdTypes = agent::kAgentIdTypes;
  a->ConfigFileName = p.configFileName;
  a->SetLoginNotifyHandler(LoginNotifyHandler);
  a->SetLogoutNotifyHandler(LogoutNotifyHandler);
  a->SetLoginErrorHandler(LoginErrorHandler);
  auto authorizer = requestAuthorizer(p, clients->oauth);
  if (!authorizer) return printed(authorizer.error());
  if (auto st = setSigner(*a, p); !st) return printed(st.error());

  // Everything fallible before this line leaves the published state alone; under the lock, only
  // the proxy start can fail, and it returns before any field is replaced.
  auto params = std::make_shared<const AgentParams>(p);
  CurrentAgent& cur = currentAgent();
  MutexLock lock(cur.mu);
  // Only the first successful call creates the proxy; a reload gives the existing one the new REST
  // client.
  if (cur.proxy) {
    cur.proxy->SetRestClient(rest);
  } else {
    auto proxy = startProxy(p, rest);
    if (!proxy) return printed(proxy.error());
    cur.proxy = std::move(*proxy);
  }
  // All three fields are replaced in one critical section, so a snapshot never pairs an old agent
  // with a new authorizer.
  cur.agent = std::move(a);
  cur.authorizer = std::move(*authorizer);
  cur.params = std::move(params);
  return {};
}

AgentSnapshot getAgentAuthorizer() {
  CurrentAgent& cur = currentAgent();
  MutexLock lock(cur.mu);
  // Before the first initAgent all three pointers are null; the copy lets a request proceed
  // without the lock while a reload publishes new state.
  return AgentSnapshot{cur.agent, cur.authorizer, cur.params};
}

agent::RestClientPtr currentRestClient() {
  CurrentAgent& cur = currentAgent();
  MutexLock lock(cur.mu);
  return cur.agent ? cur.agent->RestClient : nullptr;
}

bool isUnixAgentMessage(const secsh::Reader& body) {
  // Peeks at the first unread byte without consuming it; an empty body is never a reload.
  return !body.Rest().empty() && body.Rest()[0] == agent::SSH2_AGENTC_RELOAD_REQUEST;
}

Result<Bytes> processUnixAgentMessage(secsh::Reader body, const agent::AgentPtr& a, agent::Context&,
                                      const api::AuthorizerPtr&, const AgentParams& params) {
  (void)body.ReadByte();
  // The type byte was already checked by isUnixAgentMessage and is skipped; the rest of the body
  // carries the configuration path.
  diag::Print("<SSH2_AGENTC_RELOAD_REQUEST");
  auto path = secsh::DecodeDataView(body);
  if (!path) return Fail(path.error());
  const std::string file(secsh::AsText(*path));
  util::Configuration config;
  // A missing file is not an error and the empty Configuration's defaults apply; any other read
  // error becomes a failure frame rather than a failed request.
  if (auto read = util::ReadConfig(file); read) {
    config = std::move(*read);
  } else if (!read.error().Is(util::ErrNotExist())) {
    return a->SendAgentFailure("Failed to read configuration file");
  }
  // Starting from the current parameters keeps the key, descriptors, pools and command-line CA and
  // credential options; URL and certificate are cleared, so a file without trusted servers leaves
  // neither set.
  AgentParams next = params;
  next.url.clear();
  next.cert.reset();
  if (config.TrustedServers && !config.TrustedServers->empty()) {
    // Only the first trusted server is taken; start-up can instead pick one by the --zelvo URL.
    if (auto used = useTrustedServer(config.TrustedServers->front(), next); !used) {
      diag::Print(used.error().Message());
      return a->SendAgentFailure(used.error().Message());
    }
  }
  // Id and secret always come from the new file, so they are empty when it has none, and no signer
  // is set unless signer credentials were given.
  next.id = config.Id;
  next.secret = config.Secret;
  next.configFileName = file;
  if (auto st = initAgent(next); !st) {
    return a->SendAgentFailure(Format("Failed to reload configuration: %v", st.error()));
  }
  // The reply is built by the agent from this request's snapshot, not by the one initAgent just
  // published.
  return a->SendAgentSuccess("");
}

Result<Bytes> HandleRequest(secsh::Reader body, agent::Context& keyring) {
  // A reload by another connection while this request waited is seen here.
  const AgentSnapshot snap = getAgentAuthorizer();
  if (isUnixAgentMessage(body)) {
    // A reload is refused on a forwarded connection, so only local clients can change the
    // configuration.
    if (keyring.Forwarded()) return snap.agent->SendAgentFailure(agent::Agent::kForwardedRefusal);
    return processUnixAgentMessage(body, snap.agent, keyring, snap.authorizer, *snap.params);
  }
  return handleAgentRequest(body, snap, keyring);
}

bool RequestNeedsServer(const secsh::Reader& body, const agent::Context& keyring) {
  // The reload is answered locally, so it never waits on the server, whatever the library would
  // say of its type byte.
  return !isUnixAgentMessage(body) && agent::Agent::NeedsServer(body, keyring);
}

bool RequestOnlyAnswers(const secsh::Reader& body) {
  // The reload changes the agent, so it must run even after its client has gone.
  return !isUnixAgentMessage(body) && agent::Agent::OnlyAnswers(body);
}

int ServerCallThreads() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // E.g. 1 CPU gives 2, raised to 4; 4 CPUs give 8; 8 give 16, capped at 12. A
  // hardware_concurrency of 0 gives 4.
  return std::clamp(2 * cpus, 4, 12);
}

void LoginNotifyHandler() {}

void LogoutNotifyHandler() {
  CurrentAgent& cur = currentAgent();
  MutexLock lock(cur.mu);
  // Taking the state lock first, then the proxy's own lock, keeps the documented lock order.
  if (cur.proxy) cur.proxy->CloseConnections();
}

void StopProxy() {
  std::shared_ptr<AgentProxy> proxy;
  {
    CurrentAgent& cur = currentAgent();
    MutexLock lock(cur.mu);
    proxy = cur.proxy;
  }
  // Stop runs after the lock is released, so its wait of up to kProxyStopWait blocks no snapshot
  // or reload.
  if (proxy) proxy->Stop(kProxyStopWait);
}

std::string loginErrorNotice(const Error& err) {
  static constexpr std::string_view kFrame = "**************************************************\n";
  // The notice is chosen by error identity, not message text; any other error gets the short
  // three-line box.
  if (!err.Is(api::ErrNoAccessToken()) && !err.Is(api::ErrAccessTokenExpired())) {
    return std::string(kFrame) + "  Unable to verify Zelvo login session status\n" + std::string(kFrame);
  }
  // Expired and not-logged-in differ only in the reason line and in "re-login" versus "login".
  const bool expired = err.Is(api::ErrAccessTokenExpired());
  std::string out = "\n" + std::string(kFrame) + "  Unable to get identities from Zelvo CA because\n";
  out += expired ? "  your login session has expired.\n" : "  you are not logged in.\n";
  out += "\n";
  out += expired ? "  You can either abort the connection and re-login\n"
                 : "  You can either abort the connection and login\n";
  out += "  to Zelvo using the zelvo-agent-ctl command, or\n";
  out += "  continue by entering the SSH target server\n";
  out += "  credentials.\n";
  out += std::string(kFrame) + "\n";
  return out;
}

void LoginErrorHandler(const Error& err) {
  const std::string notice = loginErrorNotice(err);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  // Flushed at once so the whole notice appears even when stderr is buffered.
  std::fflush(stderr);
}

}  // namespace zelvo::daemon
