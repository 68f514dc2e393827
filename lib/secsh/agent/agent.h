#pragma once
// The agent state: the clients a running agent talks to the server with, its
// ephemeral key, the identity kinds it asks for, the gateway signer
// credentials, the user's selections, the stored request authorizer (none
// means not logged in, in the daemon) and the notification callbacks.
//
// Thread-safety: the daemon calls into one Agent from every connection's task
// at once. AgentMutex guards the three selections and the stored authorizer;
// it is held only to copy a pointer in or out, never across a server call, a
// token provider call or a callback, and no other lock is taken under it. The
// other fields take no lock, since no thread writes one while another reads
// it: the daemon sets them before the agent serves its first request and only
// reads them afterwards (a reload makes a new agent), and the tray agent, which
// serves every request on its one window thread, re-points ApiClient and
// RestClient on that thread when its settings name another server. Selected
// records are immutable, so a reader may keep one after the lock is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "authorizer/api/errors.h"
#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/private_key.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::agent {

using LoginNotifyHandler = std::function<void()>;
using LogoutNotifyHandler = std::function<void()>;
using LoginErrorHandler = std::function<void(const Error&)>;

using api::AuthorizerPtr;
using ApiClientPtr = std::shared_ptr<const api::Client>;
using RestClientPtr = std::shared_ptr<const AgentRestClient>;
// Selected records: immutable, shared with whoever read them.
using RolePtr = std::shared_ptr<const Role>;
using TargetServicePtr = std::shared_ptr<const TargetService>;

// The agent status as nine texts.
struct AgentStatus {
  std::string AgentVersion;
  std::string ConfigFileName;
  std::string Username;
  std::string LoginStatus;
  std::string Server;
  std::string ServerVersion;
  std::string SelectedTarget;
  std::string SelectedRole;
  std::string SelectedAWSRole;
};

class Agent {
 public:
  Agent(ApiClientPtr api_client, secsh::PrivateKeyPtr key, RestClientPtr rest_client, std::string version);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Set before the agent serves requests; the tray agent re-points ApiClient
  // and RestClient later (see the thread-safety note above).
  ApiClientPtr ApiClient;
  secsh::PrivateKeyPtr Key;
  uint32_t IdTypes = ~uint32_t{0};
  std::string SignerId;
  std::string SecretBase64;
  RestClientPtr RestClient;
  std::string ConfigFileName;
  std::string Version;

  // Turns one request body into the complete reply frame. An error (and no
  // frame) means the request was malformed or no reply could be built; the
  // transport answers that itself. `authorizer` is the caller's request
  // authorizer; when null the stored one is used.
  Result<Bytes> ProcessMessage(secsh::Reader body, Context& keyring, AuthorizerPtr authorizer);

  // True when ProcessMessage may wait on the server for this request: every
  // request but a sign with a key of the keyring's own (the ephemeral key, a
  // certificate's) and those it refuses without a call. A transport answers
  // the others at once and hands these to threads that may wait.
  static bool NeedsServer(secsh::Reader body, const Context& keyring);
  // True when the request's only outcome is its answer: all but login,
  // logout, challenge answers and selections, which change the agent. A
  // client that has gone gets nothing from such a request, so a transport
  // need not carry it out.
  static bool OnlyAnswers(secsh::Reader body);

  // The failure text of a control request on a connection that an SSH client
  // forwards: there only identities and signs are served.
  static constexpr std::string_view kForwardedRefusal = "Not allowed over a forwarded agent connection";

  // Reply encoders: each returns the whole frame and writes its trace line.
  Result<Bytes> SendAgentSuccess(std::string_view text) const;
  Result<Bytes> SendAgentFailure(std::string_view text) const;
  Result<Bytes> SendLoginChallengeRequest(std::string_view instruction, std::string_view challenge, bool echo) const;
  Result<Bytes> SendRolesResponse(const std::vector<Role>& roles) const;
  Result<Bytes> SendAWSRolesResponse(const std::vector<Role>& roles) const;
  Result<Bytes> SendTargetsResponse(const std::vector<TargetHost>& hosts) const;
  // `cancelled` (see http::CancelCheck) abandons the server calls behind the answer.
  Result<Bytes> SendStatusResponse(const http::CancelCheck& cancelled = {}) const;

  // Lists; each needs a good login ("Not logged in" otherwise, without a server call).
  Result<std::vector<Role>> GetRoles(int32_t offset, int32_t limit) const;
  Result<std::vector<Role>> GetAWSRoles(int32_t offset, int32_t limit) const;
  Result<std::vector<TargetHost>> GetTargets(int32_t offset, int32_t limit) const;

  // Selections: an empty name clears at once; any other name needs a good
  // login and a match on the server, and leaves the selection as it was on failure.
  Status SelectRole(std::string_view name);
  Status SelectAWSRole(std::string_view name);
  Status SelectTarget(std::string_view name);
  RolePtr GetSelectedRole() const;
  RolePtr GetSelectedAWSRole() const;
  TargetServicePtr GetSelectedTarget() const;

  // The stored request authorizer (none: not logged in, in the daemon).
  AuthorizerPtr GetAuthorizer() const;
  void SetAuthorizer(AuthorizerPtr authorizer);

  // Never fails: server errors, an abandoned call's included, become the texts of the fields.
  AgentStatus GetAgentStatus(const http::CancelCheck& cancelled = {}) const;
  // "api_client: '%v' id_types: 0x%x version: %s".
  std::string String() const;

  void SetAPIClient(ApiClientPtr client) { ApiClient = std::move(client); }
  void SetRestClient(RestClientPtr client) { RestClient = std::move(client); }
  void SetSigner(std::string id, std::string secret_base64);
  void SetLoginNotifyHandler(LoginNotifyHandler h);
  void SetLogoutNotifyHandler(LogoutNotifyHandler h);
  void SetLoginErrorHandler(LoginErrorHandler h);

 private:
  // The handler of the request's type byte.
  Result<Bytes> dispatch(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  // One handler per request type: the body after the type byte, the caller's
  // keyring and request authorizer (the stored one when null) in, the reply frame out.
  Result<Bytes> handleIdentities(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleSign(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleIdentitiesForAccount(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleHealthCheck(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleLogin(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleLogout(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleChallengeResponse(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleRoles(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleSelectRole(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleTargets(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleSelectTarget(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleStatus(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleSelectAWSRole(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleAWSRoles(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);
  Result<Bytes> handleExtension(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer);

  Result<Bytes> sendSignResponse(ByteView signature_blob) const;
  void notifyLogin() const;
  void notifyLogout() const;
  void notifyLoginError(const Error& err) const;
  // Clears all three selections in one locked step.
  void clearLoginSession();

  // The identities answer (reply 12) for `authorizer`.
  Result<Bytes> identitiesReply(Context& keyring, const AuthorizerPtr& authorizer);
  // The identity entries from the authorizer service, filing server-backed keys into `keyring`.
  Result<std::vector<Bytes>> getIdentities(Context& keyring, const AuthorizerPtr& authorizer);
  // Success or failure after the authorizer service's health check.
  Result<Bytes> healthCheckReply(const AuthorizerPtr& authorizer, const http::CancelCheck& cancelled) const;

  Status requireLogin() const;
  // The gateway authorizer over the agent's signer credentials and the five statement texts.
  Result<AuthorizerPtr> newGatewayAuthorizer(std::string_view username, std::string_view username_source,
                                             std::string_view source_id, std::string_view target_user,
                                             std::string_view target_host) const;
  Result<Bytes> signReply(secsh::Reader& body, Context& keyring);
  Result<Bytes> loginResult(const Status& st, api::TokenProvider& provider, const AuthorizerPtr& authorizer);

  mutable Mutex AgentMutex;
  TargetServicePtr selectedTarget_ GUARDED_BY(AgentMutex);
  RolePtr selectedRole_ GUARDED_BY(AgentMutex);
  RolePtr selectedAWSRole_ GUARDED_BY(AgentMutex);
  AuthorizerPtr authorizer_ GUARDED_BY(AgentMutex);

  std::shared_ptr<const LoginNotifyHandler> loginNotifyHandler_;
  std::shared_ptr<const LogoutNotifyHandler> logoutNotifyHandler_;
  std::shared_ptr<const LoginErrorHandler> loginErrorHandler_;
};

using AgentPtr = std::shared_ptr<Agent>;

// An agent with the values a new agent starts with; the clients and the key are required.
AgentPtr NewAgent(ApiClientPtr api_client, secsh::PrivateKeyPtr key, RestClientPtr rest_client, std::string version);

}  // namespace zelvo::agent
