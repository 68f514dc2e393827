/*
 * Implements the agent's reply encoders, login checks, list queries and three selections. Each
 * encoder builds a whole frame and writes its trace line. The selections and the stored authorizer
 * sit behind AgentMutex, which is held only to copy or swap a shared pointer. The login check and
 * every server call run before that lock is taken. Notification handlers are kept as shared
 * pointers to immutable functions, and an unset or empty handler means no call.
 */
#include "lib/secsh/agent/agent.h"

#include "lib/base/diaglog.h"
#include "lib/base/format.h"

namespace zelvo::agent {

Agent::Agent(ApiClientPtr api_client, secsh::PrivateKeyPtr key, RestClientPtr rest_client, std::string version)
    : ApiClient(std::move(api_client)),
      Key(std::move(key)),
      RestClient(std::move(rest_client)),
      Version(std::move(version)) {}

AgentPtr NewAgent(ApiClientPtr api_client, secsh::PrivateKeyPtr key, RestClientPtr rest_client, std::string version) {
  return std::make_shared<Agent>(std::move(api_client), std::move(key), std::move(rest_client), std::move(version));
}

// ---- Reply encoders -------------------------------------------------------

Result<Bytes> Agent::SendAgentSuccess(std::string_view text) const {
  Bytes frame = EncodeAgentSuccess(text);
  diag::Print(">SSH_AGENT_SUCCESS");
  return frame;
}

Result<Bytes> Agent::SendAgentFailure(std::string_view text) const {
  Bytes frame = EncodeAgentFailure(text);
  if (text.empty()) {
    diag::Print(">SSH_AGENT_FAILURE");
  } else {
    diag::Printf(">SSH_AGENT_FAILURE: %s", text);
  }
  return frame;
}

Result<Bytes> Agent::SendLoginChallengeRequest(std::string_view instruction, std::string_view challenge,
                                               bool echo) const {
  Bytes frame = EncodeLoginChallengeRequest(instruction, challenge, echo);
  diag::Print(">SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST");
  return frame;
}

// Each role is written as its name followed by a flag. The flag is set when that name equals the
// selected role's name, so with no selection every flag is clear.
Result<Bytes> Agent::SendRolesResponse(const std::vector<Role>& roles) const {
  const RolePtr selected = GetSelectedRole();
  FrameBuilder f(SSH2_AGENTC_ROLES_RESPONSE);
  for (const Role& r : roles) {
    f.String(r.Name).Flag(selected && selected->Name == r.Name);
  }
  Bytes frame = f.Finish();
  diag::Print(">SSH2_AGENTC_ROLES_RESPONSE");
  return frame;
}

// AWS roles are written and matched by their LongString text, not by Name. The selected role's
// text is computed once, before the loop.
Result<Bytes> Agent::SendAWSRolesResponse(const std::vector<Role>& roles) const {
  const RolePtr selected = GetSelectedAWSRole();
  const std::string selected_name = selected ? selected->LongString() : std::string();
  FrameBuilder f(SSH2_AGENTC_AWS_ROLES_RESPONSE);
  for (const Role& r : roles) {
    const std::string name = r.LongString();
    f.String(name).Flag(selected && selected_name == name);
  }
  Bytes frame = f.Finish();
  diag::Print(">SSH2_AGENTC_AWS_ROLES_RESPONSE");
  return frame;
}

// Layout: the host count, then for each host its name and service count, then for each service its
// target text, selected flag, role count and role names. All counts are container sizes cast to 32
// bits.
Result<Bytes> Agent::SendTargetsResponse(const std::vector<TargetHost>& hosts) const {
  const TargetServicePtr selected = GetSelectedTarget();
  const std::string selected_name = selected ? selected->TargetString() : std::string();
  FrameBuilder f(SSH2_AGENTC_TARGETS_RESPONSE);
  f.Uint32(static_cast<uint32_t>(hosts.size()));
  for (const TargetHost& h : hosts) {
    f.String(h.Name).Uint32(static_cast<uint32_t>(h.TargetServices.size()));
    for (const TargetService& t : h.TargetServices) {
      const std::string name = t.TargetString();
      f.String(name).Flag(selected && selected_name == name);
      f.Uint32(static_cast<uint32_t>(t.Roles.size()));
      for (const std::string& role : t.Roles) f.String(role);
    }
  }
  Bytes frame = f.Finish();
  diag::Print(">SSH2_AGENTC_TARGETS_RESPONSE");
  return frame;
}

// The status is fetched first, which may call the server. Its nine strings go into the frame in a
// fixed order that the reader must match.
Result<Bytes> Agent::SendStatusResponse(const http::CancelCheck& cancelled) const {
  const AgentStatus s = GetAgentStatus(cancelled);
  Bytes frame = FrameBuilder(SSH2_AGENTC_STATUS_RESPONSE)
                    .String(s.Server)
                    .String(s.ServerVersion)
                    .String(s.AgentVersion)
                    .String(s.LoginStatus)
                    .String(s.Username)
                    .String(s.SelectedTarget)
                    .String(s.SelectedRole)
                    .String(s.SelectedAWSRole)
                    .String(s.ConfigFileName)
                    .Finish();
  diag::Print(">SSH2_AGENTC_STATUS_RESPONSE");
  return frame;
}

Result<Bytes> Agent::sendSignResponse(ByteView signature_blob) const {
  Bytes frame = EncodeSignResponse(signature_blob);
  diag::Print(">SSH2_AGENT_SIGN_RESPONSE");
  return frame;
}

// ---- Login state ------------------------------------------------------------

void Agent::notifyLogin() const {
  // The pointer is null when no handler was set. The setters store null for an empty function, so
  // only a stored, callable handler is invoked.
  if (loginNotifyHandler_ && *loginNotifyHandler_) (*loginNotifyHandler_)();
}

void Agent::notifyLogout() const {
  if (logoutNotifyHandler_ && *logoutNotifyHandler_) (*logoutNotifyHandler_)();
}

void Agent::notifyLoginError(const Error& err) const {
  if (loginErrorHandler_ && *loginErrorHandler_) (*loginErrorHandler_)(err);
}

void Agent::clearLoginSession() {
  TargetServicePtr target;
  RolePtr role, aws_role;
  {
    // Swapping all three pointers in one locked block means no reader sees a partly cleared
    // session.
    MutexLock lock(AgentMutex);
    target.swap(selectedTarget_);
    role.swap(selectedRole_);
    aws_role.swap(selectedAWSRole_);
  }
  // The old records are released here, outside the lock.
}

AuthorizerPtr Agent::GetAuthorizer() const {
  MutexLock lock(AgentMutex);
  return authorizer_;
}

void Agent::SetAuthorizer(AuthorizerPtr authorizer) {
  MutexLock lock(AgentMutex);
  authorizer_.swap(authorizer);
}

Status Agent::requireLogin() const {
  // The authorizer is copied under the lock and checked after the lock is released, so AgentMutex
  // is never held across api::LoginStatus.
  const AuthorizerPtr authorizer = GetAuthorizer();
  if (!authorizer || !api::LoginStatus(authorizer.get())) return Fail("Not logged in");
  return {};
}

void Agent::SetSigner(std::string id, std::string secret_base64) {
  SignerId = std::move(id);
  SecretBase64 = std::move(secret_base64);
}

// An empty function is stored as null, and a set one is wrapped in a shared immutable pointer.
void Agent::SetLoginNotifyHandler(LoginNotifyHandler h) {
  loginNotifyHandler_ = h ? std::make_shared<const LoginNotifyHandler>(std::move(h)) : nullptr;
}

void Agent::SetLogoutNotifyHandler(LogoutNotifyHandler h) {
  logoutNotifyHandler_ = h ? std::make_shared<const LogoutNotifyHandler>(std::move(h)) : nullptr;
}

void Agent::SetLoginErrorHandler(LoginErrorHandler h) {
  loginErrorHandler_ = h ? std::make_shared<const LoginErrorHandler>(std::move(h)) : nullptr;
}

// ---- Lists and selections ---------------------------------------------------

Result<std::vector<Role>> Agent::GetRoles(int32_t offset, int32_t limit) const {
  if (auto st = requireLogin(); !st) return Fail(st.error());
  return RestClient->GetRoles(offset, limit);
}

Result<std::vector<Role>> Agent::GetAWSRoles(int32_t offset, int32_t limit) const {
  if (auto st = requireLogin(); !st) return Fail(st.error());
  auto roles = RestClient->GetAWSRoles(offset, limit);
  // Unlike GetRoles and GetTargets, this replaces the REST error with the fixed text "Operation
  // failed".
  if (!roles) return Fail("Operation failed");
  return roles;
}

Result<std::vector<TargetHost>> Agent::GetTargets(int32_t offset, int32_t limit) const {
  if (auto st = requireLogin(); !st) return Fail(st.error());
  return RestClient->GetTargets(offset, limit, "SSH", "");
}

// An empty name skips both the login check and the server, so role stays null and the swap clears
// the selection; SelectRole("") succeeds even while logged out. On any failure the function
// returns before the lock, so the old selection stays.
Status Agent::SelectRole(std::string_view name) {
  RolePtr role;
  if (!name.empty()) {
    if (auto st = requireLogin(); !st) return Fail(st.error());
    auto found = RestClient->SelectRole(name);
    if (!found) {
      // ErrUnknownRole becomes the short text "Unknown role", and other errors pass through as
      // they are.
      if (found.error() == ErrUnknownRole()) return Fail("Unknown role");
      return Fail(found.error());
    }
    role = std::make_shared<const Role>(std::move(*found));
  }
  // role is declared before lock, so the record swapped out is released only after the lock has
  // been dropped.
  MutexLock lock(AgentMutex);
  selectedRole_.swap(role);
  return {};
}

Status Agent::SelectAWSRole(std::string_view name) {
  RolePtr role;
  if (!name.empty()) {
    if (auto st = requireLogin(); !st) return Fail(st.error());
    // The REST error is returned as it is, with no mapping for an unknown name.
    auto found = RestClient->getMatchingAWSRole(name);
    if (!found) return Fail(found.error());
    role = std::make_shared<const Role>(std::move(*found));
  }
  MutexLock lock(AgentMutex);
  selectedAWSRole_.swap(role);
  return {};
}

Status Agent::SelectTarget(std::string_view name) {
  TargetServicePtr target;
  if (!name.empty()) {
    if (auto st = requireLogin(); !st) return Fail(st.error());
    auto found = RestClient->SelectSSHTarget(name);
    if (!found) {
      if (found.error() == ErrUnknownSSHTarget()) return Fail("Unknown target");
      return Fail(found.error());
    }
    target = std::make_shared<const TargetService>(std::move(*found));
  }
  MutexLock lock(AgentMutex);
  selectedTarget_.swap(target);
  return {};
}

RolePtr Agent::GetSelectedRole() const {
  MutexLock lock(AgentMutex);
  return selectedRole_;
}

RolePtr Agent::GetSelectedAWSRole() const {
  MutexLock lock(AgentMutex);
  return selectedAWSRole_;
}

TargetServicePtr Agent::GetSelectedTarget() const {
  MutexLock lock(AgentMutex);
  return selectedTarget_;
}

// ---- Status -----------------------------------------------------------------

AgentStatus Agent::GetAgentStatus(const http::CancelCheck& cancelled) const {
  AgentStatus s;
  s.AgentVersion = Version;
  s.ConfigFileName = ConfigFileName;
  // Version and config file name are filled before this check, so an agent without a REST client
  // reports only those two.
  if (!RestClient) return s;
  // A failed login lookup is not an error here. Its message becomes LoginStatus, and Username
  // stays empty.
  if (auto principal = RestClient->GetLoginStatus(cancelled)) {
    s.Username = std::move(*principal);
    s.LoginStatus = "logged in";
  } else {
    s.LoginStatus = principal.error().Message();
  }
  s.Server = RestClient->GetBaseURL();
  if (auto version = RestClient->GetServerVersion(cancelled)) {
    s.ServerVersion = std::move(*version);
  } else if (IsUnknownAuthorityError(version.error())) {
    s.ServerVersion = "(failed to verify server certificate)";
  } else {
    s.ServerVersion = "(failed to fetch server version)";
  }
  if (const TargetServicePtr target = GetSelectedTarget()) s.SelectedTarget = target->TargetString();
  if (const RolePtr role = GetSelectedRole()) s.SelectedRole = role->Name;
  return s;
}

std::string Agent::String() const {
  // A missing API client prints as "<nil>" instead of its CA API text.
  return Format("api_client: '%v' id_types: 0x%x version: %s", ApiClient ? ApiClient->CaApi() : std::string("<nil>"),
                IdTypes, Version);
}

}  // namespace zelvo::agent
