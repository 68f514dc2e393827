// The message handler: one request body in, one complete reply frame out.

#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/public_key.h"

namespace zelvo::agent {
namespace {

// Comment attached to every certificate entry that getIdentities puts in the identities answer;
// principal keys carry their own key comment instead.
inline constexpr std::string_view kCertificateComment = "Zelvo SSH certificate";

// A text field as a view into the body: secrets (passwords, answers) are not copied.
Result<std::string_view> readText(secsh::Reader& in) {
  // A length prefix that runs past the body fails with the decoder's own error, unchanged; the
  // returned view borrows the request body and is valid only while that body lives.
  auto v = secsh::DecodeDataView(in);
  if (!v) return Fail(v.error());
  return secsh::AsText(*v);
}

// The four bytes are read as an unsigned value and reinterpreted as two's complement, so
// 0xffffffff becomes -1 and 0x80000000 becomes -2147483648, as the trace lines of list requests
// show.
Result<int32_t> readInt32(secsh::Reader& in) {
  auto v = in.ReadUint32();
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

// The only extension name handleExtension serves; any other name is answered as an unknown message
// type.
constexpr std::string_view kSessionBind = "session-bind@openssh.com";

// The requests a connection that an SSH client forwards may make: it lists
// and signs, and may bind itself again.
bool servedWhenForwarded(uint8_t type) {
  // On a connection marked forwarded, dispatch answers every other type, including login, logout
  // and all selections, with kForwardedRefusal before any handler runs.
  return type == SSH2_AGENTC_REQUEST_IDENTITIES || type == SSH2_AGENTC_SIGN_REQUEST || type == SSH_AGENTC_EXTENSION;
}

// The rest of a session-bind request: the server's host key, the session
// identifier, the host key's signature of it and the forwarding flag, and
// nothing after. The flag, once the signature holds.
Result<bool> readSessionBind(secsh::Reader& body) {
  // Every field is parsed before anything is judged, then the flag range, trailing bytes and the
  // empty session are checked, and the signature is verified last. Whichever check fails,
  // handleExtension turns it into the same "Invalid session-bind request" reply.
  auto hostKey = secsh::DecodeDataView(body);
  if (!hostKey) return Fail(hostKey.error());
  // The host key blob must decode as a public key; otherwise the decode error is returned and no
  // signature check happens.
  auto key = secsh::DecodePublicKey(*hostKey, "", "", "");
  if (!key) return Fail(key.error());
  auto session = secsh::DecodeDataView(body);
  if (!session) return Fail(session.error());
  auto signature = secsh::DecodeDataView(body);
  if (!signature) return Fail(signature.error());
  auto forwarding = body.ReadByte();
  if (!forwarding) return Fail(forwarding.error());
  if (*forwarding > 1) return Fail("forwarding flag is neither 0 nor 1");
  if (!body.Empty()) return Fail("trailing bytes");
  if (session->empty()) return Fail("empty session identifier");
  // The signature must be the host key's own signature over the session identifier; a mismatch
  // fails the whole bind, so the forwarding flag is never applied.
  if (auto st = (*key)->VerifySsh(*session, *signature); !st) return Fail(st.error());
  return *forwarding == 1;
}

// Signed values read straight off the wire; no range is checked here, so negative offsets and
// limits reach the list getters unchanged.
struct Page {
  int32_t offset;
  int32_t limit;
};

Result<Page> readPage(secsh::Reader& in) {
  auto offset = readInt32(in);
  if (!offset) return Fail(offset.error());
  auto limit = readInt32(in);
  if (!limit) return Fail(limit.error());
  return Page{*offset, *limit};
}

// The token provider of the caller's OAuth authorizer; the failure text when the
// caller has no authorizer or one of another kind.
std::expected<api::TokenProvider*, std::string_view> oauthProvider(const AuthorizerPtr& authorizer) {
  // Only the authorizer that came with the request is examined, never the one stored on the agent,
  // so a stored login does not let an unauthenticated caller log in or out.
  if (!authorizer) return std::unexpected("Agent authentication method missing");
  // The cast yields null for any other kind of authorizer, such as a password authorizer, which
  // then fails the same way as one whose token provider is empty.
  const auto* oauth = dynamic_cast<const api::AgentAuthorizer*>(authorizer.get());
  api::TokenProvider* provider = oauth ? oauth->GetTokenProvider().get() : nullptr;
  if (!provider) return std::unexpected("Invalid agent authentication method");
  return provider;
}

// A list request: the page read and traced, the list fetched from the server,
// then its reply, or a failure with the error's text.
template <typename T>
Result<Bytes> listReply(const Agent& agent, secsh::Reader& body, std::string_view request,
                        Result<std::vector<T>> (Agent::*get)(int32_t, int32_t) const,
                        Result<Bytes> (Agent::*send)(const std::vector<T>&) const) {
  // An unreadable page is a protocol error returned as such, while a failed server call becomes a
  // failure reply carrying the error's text, so the client still receives an answer.
  auto page = readPage(body);
  if (!page) return Fail(page.error());
  diag::Printf("<%s: offset %d limit %d", request, page->offset, page->limit);
  // get and send are pointer-to-member functions, so roles, targets and AWS roles share this one
  // path and differ only in the getter, the reply builder and the traced name.
  auto list = (agent.*get)(page->offset, page->limit);
  if (!list) return agent.SendAgentFailure(list.error().Message());
  return (agent.*send)(*list);
}

}  // namespace

// The body is taken by value, so the caller's reader is not advanced. Only std::bad_alloc is
// caught; any other exception leaves this function.
Result<Bytes> Agent::ProcessMessage(secsh::Reader body, Context& keyring, AuthorizerPtr authorizer) {
  try {
    return dispatch(body, keyring, authorizer);
  } catch (const std::bad_alloc&) {
    // The request's own memory is gone again once the exception has unwound it.
    diag::Print("Request failed: out of memory");
    // A failure frame rather than an error, so only this request fails and the next one on the
    // same connection is served normally.
    return SendAgentFailure("Out of memory");
  }
}

// Reads a copy of the body and changes nothing. A sign request needs the server only when the
// keyring maps its key to an SshProxyKey, which getIdentities registers for principal keys; a
// malformed sign request, an extension or an unknown type needs none.
bool Agent::NeedsServer(secsh::Reader body, const Context& keyring) {
  auto type = body.ReadByte();
  if (!type) return false;
  switch (*type) {
    case SSH2_AGENTC_SIGN_REQUEST: {
      auto blob = secsh::DecodeDataView(body);
      if (!blob) return false;
      auto key = secsh::DecodePublicKey(*blob, "", "", "");
      if (!key) return false;
      return dynamic_cast<const SshProxyKey*>(keyring.LookupKey(**key).get()) != nullptr;
    }
    case SSH2_AGENTC_REQUEST_IDENTITIES:
    case SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT:
    case SSH2_AGENTC_REQUEST_HEALTH_CHECK:
    case SSH2_AGENTC_LOGIN:
    case SSH2_AGENTC_LOGOUT:
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
    case SSH2_AGENTC_ROLES_REQUEST:
    case SSH2_AGENTC_SELECT_ROLE_REQUEST:
    case SSH2_AGENTC_TARGETS_REQUEST:
    case SSH2_AGENTC_SELECT_TARGET_REQUEST:
    case SSH2_AGENTC_STATUS_REQUEST:
    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST:
    case SSH2_AGENTC_AWS_ROLES_REQUEST:
      return true;
    default:
      return false;
  }
}

// False only for the six types whose handlers change the login or a selection; every other type,
// an unknown one, and an empty body count as only answering.
bool Agent::OnlyAnswers(secsh::Reader body) {
  auto type = body.ReadByte();
  if (!type) return true;
  switch (*type) {
    case SSH2_AGENTC_LOGIN:
    case SSH2_AGENTC_LOGOUT:
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
    case SSH2_AGENTC_SELECT_ROLE_REQUEST:
    case SSH2_AGENTC_SELECT_TARGET_REQUEST:
    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST:
      return false;
    default:
      return true;
  }
}

Result<Bytes> Agent::dispatch(secsh::Reader& body, Context& keyring, const AuthorizerPtr& authorizer) {
  auto type = body.ReadByte();
  // An empty body has no type byte and fails with the reader's error instead of a reply frame.
  if (!type) return Fail(type.error());
  // The forwarding check comes before the switch, so on a forwarded connection even unknown types
  // get the forwarding refusal rather than "Unknown message type".
  if (keyring.Forwarded() && !servedWhenForwarded(*type)) {
    diag::Printf("<MessageType=%v on a forwarded connection", *type);
    return SendAgentFailure(kForwardedRefusal);
  }
  switch (*type) {
    case SSH2_AGENTC_REQUEST_IDENTITIES:
      return handleIdentities(body, keyring, authorizer);
    case SSH2_AGENTC_SIGN_REQUEST:
      return handleSign(body, keyring, authorizer);
    case SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT:
      return handleIdentitiesForAccount(body, keyring, authorizer);
    case SSH2_AGENTC_REQUEST_HEALTH_CHECK:
      return handleHealthCheck(body, keyring, authorizer);
    case SSH2_AGENTC_LOGIN:
      return handleLogin(body, keyring, authorizer);
    case SSH2_AGENTC_LOGOUT:
      return handleLogout(body, keyring, authorizer);
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
      return handleChallengeResponse(body, keyring, authorizer);
    case SSH2_AGENTC_ROLES_REQUEST:
      return handleRoles(body, keyring, authorizer);
    case SSH2_AGENTC_SELECT_ROLE_REQUEST:
      return handleSelectRole(body, keyring, authorizer);
    case SSH2_AGENTC_TARGETS_REQUEST:
      return handleTargets(body, keyring, authorizer);
    case SSH2_AGENTC_SELECT_TARGET_REQUEST:
      return handleSelectTarget(body, keyring, authorizer);
    case SSH2_AGENTC_STATUS_REQUEST:
      return handleStatus(body, keyring, authorizer);
    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST:
      return handleSelectAWSRole(body, keyring, authorizer);
    case SSH2_AGENTC_AWS_ROLES_REQUEST:
      return handleAWSRoles(body, keyring, authorizer);
    case SSH_AGENTC_EXTENSION:
      return handleExtension(body, keyring, authorizer);
    default:
      diag::Printf("<MessageType=%v", *type);
      // Unknown types, including standard agent requests this handler does not serve, get a
      // failure frame naming the number, for example "Unknown message type 17".
      return SendAgentFailure(Format("Unknown message type %d", *type));
  }
}

Result<Bytes> Agent::handleIdentities(secsh::Reader&, Context& keyring, const AuthorizerPtr& authorizer) {
  diag::Print("<SSH2_AGENTC_REQUEST_IDENTITIES");
  // Without a caller authorizer the agent's stored one is used.
  return identitiesReply(keyring, authorizer ? authorizer : GetAuthorizer());
}

Result<Bytes> Agent::handleSign(secsh::Reader& body, Context& keyring, const AuthorizerPtr&) {
  return signReply(body, keyring);
}

Result<Bytes> Agent::handleIdentitiesForAccount(secsh::Reader& body, Context& keyring, const AuthorizerPtr&) {
  diag::Print("<SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT");
  // All five fields are read before the credentials are checked, so a request cut short is still
  // an error even when the answer would be empty. Their order is the order newGatewayAuthorizer
  // takes them: username, username source, source id, target user, target host.
  std::string_view fields[5];
  for (std::string_view& f : fields) {
    auto v = readText(body);
    if (!v) return Fail(v.error());
    f = *v;
  }
  // Without signer credentials no statement is sent: the answer a failed
  // identities call gives, so the caller's connection stays usable.
  if (SignerId.empty() || SecretBase64.empty()) {
    diag::Print("Failed to get identities: No signer credentials configured");
    diag::Print(">SSH2_AGENT_IDENTITIES_ANSWER");
    // A type byte followed by a zero count, the same frame identitiesReply builds when
    // getIdentities fails; notifyLoginError is not reached on this path.
    return FrameBuilder(SSH2_AGENT_IDENTITIES_ANSWER).Uint32(0).Finish();
  }
  auto gateway = newGatewayAuthorizer(fields[0], fields[1], fields[2], fields[3], fields[4]);
  if (!gateway) return Fail(gateway.error());
  return identitiesReply(keyring, *gateway);
}

Result<Bytes> Agent::handleHealthCheck(secsh::Reader&, Context& keyring, const AuthorizerPtr&) {
  diag::Print("<SSH2_AGENTC_REQUEST_HEALTH_CHECK");
  // Unlike the account identities request, missing credentials here give a failure reply with text
  // instead of an empty answer.
  if (SignerId.empty() || SecretBase64.empty()) return SendAgentFailure("No signer credentials configured");
  // The health check builds its gateway authorizer with all five identity fields empty.
  auto gateway = newGatewayAuthorizer("", "", "", "", "");
  if (!gateway) return Fail(gateway.error());
  // The client-gone check lets the server call be cancelled when the requesting client
  // disconnects.
  return healthCheckReply(*gateway, keyring.ClientGone());
}

Result<Bytes> Agent::handleLogin(secsh::Reader& body, Context&, const AuthorizerPtr& authorizer) {
  auto username = readText(body);
  if (!username) return Fail(username.error());
  auto password = readText(body);
  if (!password) return Fail(password.error());
  // Only the username is traced; the password stays out of the log.
  diag::Printf("<SSH2_AGENTC_LOGIN: %s", *username);
  auto provider = oauthProvider(authorizer);
  // The authorizer is checked before any state changes, so a missing or wrong one leaves the
  // current login untouched.
  if (!provider) return SendAgentFailure(provider.error());
  // The old session is cleared and logout notified before the attempt, so a failed or challenged
  // login still leaves the agent logged out.
  clearLoginSession();
  notifyLogout();
  return loginResult((*provider)->Login(*username, *password), **provider, authorizer);
}

Result<Bytes> Agent::handleLogout(secsh::Reader&, Context&, const AuthorizerPtr& authorizer) {
  diag::Print("<SSH2_AGENTC_LOGOUT");
  auto provider = oauthProvider(authorizer);
  if (!provider) return SendAgentFailure(provider.error());
  clearLoginSession();
  (void)(*provider)->Logout();
  SetAuthorizer(nullptr);
  notifyLogout();
  return SendAgentSuccess("");
}

Result<Bytes> Agent::handleChallengeResponse(secsh::Reader& body, Context&, const AuthorizerPtr& authorizer) {
  auto answer = readText(body);
  if (!answer) return Fail(answer.error());
  diag::Print("<SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE");
  auto provider = oauthProvider(authorizer);
  if (!provider) return SendAgentFailure(provider.error());
  // Unlike login, an answer neither clears the session nor notifies logout; the answer text itself
  // is never traced.
  return loginResult((*provider)->LoginChallengeResponse(*answer), **provider, authorizer);
}

Result<Bytes> Agent::handleRoles(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  return listReply(*this, body, "SSH2_AGENTC_ROLES_REQUEST", &Agent::GetRoles, &Agent::SendRolesResponse);
}

Result<Bytes> Agent::handleSelectRole(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  auto name = readText(body);
  if (!name) return Fail(name.error());
  diag::Printf("<SSH2_AGENTC_SELECT_ROLE_REQUEST: name %s", *name);
  // On success the reply carries the name now selected, or empty text when nothing is selected
  // afterwards, as when an empty name clears the role.
  if (auto st = SelectRole(*name); !st) return SendAgentFailure(st.error().Message());
  const RolePtr role = GetSelectedRole();
  return SendAgentSuccess(role ? role->Name : std::string());
}

Result<Bytes> Agent::handleTargets(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  return listReply(*this, body, "SSH2_AGENTC_TARGETS_REQUEST", &Agent::GetTargets, &Agent::SendTargetsResponse);
}

Result<Bytes> Agent::handleSelectTarget(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  auto name = readText(body);
  if (!name) return Fail(name.error());
  diag::Printf("<SSH2_AGENTC_SELECT_TARGET_REQUEST: name %s", *name);
  if (auto st = SelectTarget(*name); !st) return SendAgentFailure(st.error().Message());
  const TargetServicePtr target = GetSelectedTarget();
  return SendAgentSuccess(target ? target->TargetString() : std::string());
}

Result<Bytes> Agent::handleStatus(secsh::Reader&, Context& keyring, const AuthorizerPtr&) {
  diag::Print("<SSH2_AGENTC_STATUS_REQUEST");
  return SendStatusResponse(keyring.ClientGone());
}

Result<Bytes> Agent::handleSelectAWSRole(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  auto name = readText(body);
  // Unlike the other selection handlers, an unreadable name gives a failure reply with fixed text
  // rather than an error.
  if (!name) return SendAgentFailure("Operation failed");
  diag::Printf("<SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: name %s", *name);
  if (auto st = SelectAWSRole(*name); !st) return SendAgentFailure(st.error().Message());
  const RolePtr role = GetSelectedAWSRole();
  return SendAgentSuccess(role ? role->Name : std::string());
}

Result<Bytes> Agent::handleAWSRoles(secsh::Reader& body, Context&, const AuthorizerPtr&) {
  return listReply(*this, body, "SSH2_AGENTC_AWS_ROLES_REQUEST", &Agent::GetAWSRoles, &Agent::SendAWSRolesResponse);
}

Result<Bytes> Agent::handleExtension(secsh::Reader& body, Context& keyring, const AuthorizerPtr&) {
  auto name = readText(body);
  // A missing name and an unsupported one are answered alike, as an unknown message type.
  if (!name || *name != kSessionBind) {
    diag::Printf("<MessageType=%v", SSH_AGENTC_EXTENSION);
    return SendAgentFailure(Format("Unknown message type %d", SSH_AGENTC_EXTENSION));
  }
  auto forwarding = readSessionBind(body);
  if (!forwarding) {
    diag::Printf("<SSH_AGENTC_EXTENSION: %s: %v", kSessionBind, forwarding.error());
    // The reason appears only in the trace; the reply names the request without saying which check
    // failed.
    return SendAgentFailure(Format("Invalid %s request", kSessionBind));
  }
  diag::Printf("<SSH_AGENTC_EXTENSION: %s forwarding %d", kSessionBind, *forwarding ? 1 : 0);
  // A zero flag leaves the forwarded state as it was; nothing in this handler clears a mark once
  // set.
  if (*forwarding) keyring.MarkForwarded();
  diag::Print(">SSH_AGENT_SUCCESS");
  return FrameBuilder(SSH_AGENT_SUCCESS).Finish();
}

Result<AuthorizerPtr> Agent::newGatewayAuthorizer(std::string_view username, std::string_view username_source,
                                                  std::string_view source_id, std::string_view target_user,
                                                  std::string_view target_host) const {
  // A statement keyed with an empty secret would be accepted by no one and
  // tells the server nothing; refuse before anything is built or sent.
  if (SignerId.empty() || SecretBase64.empty()) return Fail("No signer credentials configured");
  // The string views are copied into strings because they point into the request body.
  auto gateway = api::NewGatewayAuthorizer(SignerId, SecretBase64, std::string(username), std::string(username_source),
                                           std::string(source_id), std::string(target_user), std::string(target_host));
  if (!gateway) return Fail(gateway.error());
  return AuthorizerPtr(std::move(*gateway));
}

// Shared by login and challenge answer: success stores the caller's authorizer, a challenge
// requirement fetches the challenge for the client, and anything else becomes a failure carrying
// the error's text.
Result<Bytes> Agent::loginResult(const Status& st, api::TokenProvider& provider, const AuthorizerPtr& authorizer) {
  if (st) {
    // The caller's authorizer is stored only here, after a complete login, so a pending challenge
    // leaves the agent without an authorizer.
    SetAuthorizer(authorizer);
    notifyLogin();
    return SendAgentSuccess("");
  }
  // The error is compared with the challenge error itself, not with its text; a newly built error
  // with the same wording is an ordinary failure.
  if (st.error() == api::ErrChallengeResponseRequired()) {
    auto challenge = provider.LoginChallenge();
    if (!challenge) return SendAgentFailure(challenge.error().Message());
    // The reply carries the instruction, the prompt and the echo flag as the provider returned
    // them.
    return SendLoginChallengeRequest(challenge->Instruction, challenge->Challenge, challenge->Echo);
  }
  return SendAgentFailure(st.error().Message());
}

Result<Bytes> Agent::signReply(secsh::Reader& body, Context& keyring) {
  // The fields are the key blob, the data to sign and a 32-bit flag word; any of them cut short is
  // an error, not a failure reply.
  auto blob = secsh::DecodeDataView(body);
  if (!blob) return Fail(blob.error());
  auto key = secsh::DecodePublicKey(*blob, "", "", "");
  if (!key) {
    // The blob that failed to decode is written to the trace as a hex dump before the error is
    // returned.
    diag::PrintLines(Format("Failed to decode public key keyblob:\n%s", secsh::HexDump(*blob)));
    return Fail(key.error());
  }
  auto data = secsh::DecodeDataView(body);
  if (!data) return Fail(data.error());
  auto flags = body.ReadUint32();
  if (!flags) return Fail(flags.error());
  const std::string fingerprint = secsh::Fingerprint(**key);
  diag::Printf("<SSH2_AGENTC_SIGN_REQUEST: %s flags %02x", fingerprint, *flags);

  const secsh::PrivateKeyPtr signer = keyring.LookupKey(**key);
  // A key the keyring does not hold gets a failure with no text, the same bare failure every
  // signing problem here gives.
  if (!signer) {
    diag::Printf("Unknown public key: %s", fingerprint);
    return SendAgentFailure("");
  }
  std::string sig_type;
  // The 512 flag is tested first, so flags 6 (both bits) give rsa-sha2-512; the flags are not
  // checked against the key type, so asking an ECDSA key for an RSA algorithm fails in SignSsh.
  if (*flags & SSH_AGENT_RSA_SHA2_512) {
    sig_type = "rsa-sha2-512";
  } else if (*flags & SSH_AGENT_RSA_SHA2_256) {
    sig_type = "rsa-sha2-256";
  } else {
    const secsh::PublicKeyPtr pub = signer->PublicKey();
    if (!pub) {
      diag::Printf("Failed to sign data: %v", "key has no public half");
      return SendAgentFailure("");
    }
    // With neither RSA flag set, the key signs with its own type, for example ssh-rsa for an RSA
    // key.
    sig_type = pub->Type();
  }
  auto signature = secsh::SignSsh(*signer, sig_type, *data);
  if (!signature) {
    diag::Printf("Failed to sign data: %v", signature.error());
    return SendAgentFailure("");
  }
  return sendSignResponse(*signature);
}

Result<Bytes> Agent::identitiesReply(Context& keyring, const AuthorizerPtr& authorizer) {
  // A login status failure is reported through notifyLoginError but does not stop the identities
  // request.
  if (auto st = api::LoginStatus(authorizer.get()); !st) notifyLoginError(st.error());
  std::vector<Bytes> entries;
  std::optional<Bytes> own;
  // The agent's own key is added only when the server call succeeds, so a failed call gives an
  // answer with a zero count.
  if (auto got = getIdentities(keyring, authorizer)) {
    entries = std::move(*got);
    if (const secsh::PublicKeyPtr pub = Key ? Key->PublicKey() : nullptr) {
      if (auto blob = secsh::AgentSerializePublicKey(*pub)) {
        own = std::move(*blob);
      } else {
        diag::Printf("Failed to serialize key: %v", blob.error());
      }
    }
  } else {
    diag::Printf("Failed to get identities: %v", got.error());
  }
  // The answer holds what an SSH client reads: the server's identities in
  // their order as long as they fit, and the agent's own key last, always.
  size_t room = kMaxIdentitiesAnswerBytes - 1 - 4 - (own ? own->size() : 0);
  const size_t slots = kMaxIdentitiesAnswerEntries - (own ? 1 : 0);
  size_t listed = 0;
  while (listed < entries.size() && listed < slots && entries[listed].size() <= room) room -= entries[listed++].size();
  if (listed < entries.size()) {
    diag::Printf("Identities answer lists %d of the server's %d identities: SSH clients read at most %d identities "
                 "and %d bytes",
                 listed, entries.size(), kMaxIdentitiesAnswerEntries, kMaxIdentitiesAnswerBytes);
  }
  FrameBuilder f(SSH2_AGENT_IDENTITIES_ANSWER);
  // The count includes the own key, which is written after the listed server entries.
  f.Uint32(static_cast<uint32_t>(listed + (own ? 1 : 0)));
  for (size_t i = 0; i < listed; ++i) f.Raw(entries[i]);
  if (own) f.Raw(*own);
  Bytes frame = f.Finish();
  diag::Print(">SSH2_AGENT_IDENTITIES_ANSWER");
  return frame;
}

Result<std::vector<Bytes>> Agent::getIdentities(Context& keyring, const AuthorizerPtr& authorizer) {
  diag::Print("Calling CA to get identities");
  // Without a public half of the agent key there is nothing to certify, so the call fails before
  // contacting the server.
  const secsh::PublicKeyPtr own = Key ? Key->PublicKey() : nullptr;
  if (!own) return Fail("No agent key");
  diag::Printf("Key: %v", secsh::Fingerprint(*own));

  TargetServicePtr target;
  RolePtr role;
  {
    // Both selections are copied under the lock so the request sees a consistent pair and the lock
    // is not held during the server call.
    MutexLock lock(AgentMutex);
    target = selectedTarget_;
    role = selectedRole_;
  }
  api::IdentitiesRequest request;
  request.PublicKey = own;
  // Host, user and service are sent only when a target is selected; otherwise those request fields
  // stay unset.
  if (target) {
    request.HostID = target->HostID;
    request.Hostname = target->HostName;
    request.Username = target->UserName;
    request.Service = "SSH";
  }
  if (role) request.RoleID = role->ID;
  auto response =
      ApiClient->GetIdentities(request, IdTypes, authorizer ? *authorizer : NoAuthorizer(), keyring.ClientGone());
  if (!response) return Fail(response.error());
  diag::Print("CA operation succeeded");

  std::vector<Bytes> entries;
  entries.reserve(response->Certificates.size() + response->PrincipalKeys.size() + 1);
  for (const auto& cert : response->Certificates) {
    diag::Printf("%v", cert->String());
    auto blob = cert->Serialize();
    if (!blob) return Fail(blob.error());
    // Certificates are listed first, then principal keys, in the order the server returned each
    // list.
    entries.push_back(secsh::EncodeIdentityEntry(*blob, kCertificateComment));
  }
  for (const auto& pk : response->PrincipalKeys) {
    auto blob = pk.PublicKey->Serialize();
    if (!blob) return Fail(blob.error());
    diag::Printf("Principal key '%s:%s': %s", pk.GroupID, pk.ID, secsh::Fingerprint(*pk.PublicKey));
    // Each principal key enters the keyring as an SshProxyKey, which is how NeedsServer later
    // recognises its sign requests as needing the server.
    keyring.AddPrivateKey(
        std::make_shared<SshProxyKey>(ApiClient, authorizer, loginErrorHandler_, pk.ID, pk.GroupID, pk.PublicKey,
                                      keyring.ClientGone()));
    entries.push_back(secsh::EncodeIdentityEntry(*blob, pk.PublicKey->Comment()));
  }
  return entries;
}

Result<Bytes> Agent::healthCheckReply(const AuthorizerPtr& authorizer, const http::CancelCheck& cancelled) const {
  // A null authorizer is replaced by NoAuthorizer so the client always receives an authorizer
  // reference.
  if (auto st = ApiClient->HealthCheck(authorizer ? *authorizer : NoAuthorizer(), cancelled); !st)
    return SendAgentFailure(st.error().Message());
  return SendAgentSuccess("");
}

}  // namespace zelvo::agent
