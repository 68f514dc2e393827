/*
 * Encodes the control program's requests to the agent and decodes the replies. Each public
 * function makes one AgentConnection::Exchange call, naming the request type, its payload, the
 * reply types it accepts and the error texts. It then reads the reply body with secsh Reader
 * helpers. login starts a login, and challenge answers the agent's questions until it accepts.
 * Payloads holding a password or an answer are wiped right after their exchange.
 */
#include "zelvo-agent-ctl/requests.h"

#include "lib/base/secure-wipe.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::ctl {
namespace {

using secsh::Reader;

constexpr ExchangeTexts kLoginTexts{"Login failed", "Login failed: unexpected response from agent: %d"};
constexpr ExchangeTexts kOperationTexts{"Operation failed: unknown error",
                                        "Operation failed: unexpected response from agent: %d"};
// Replaces the decoder's own error when a role or target page does not parse.
constexpr std::string_view kInvalidResponse = "Operation failed: invalid response from agent";

// Reads one length-prefixed field and advances the reader past it.
Result<std::string> readString(Reader& in) {
  auto s = secsh::DecodeDataView(in);
  if (!s) return Fail(s.error());
  return std::string(secsh::AsText(*s));
}

// The wire order is instruction, prompt, then one echo byte, where any nonzero value means echo.
Result<Challenge> readChallenge(Reader& in) {
  Challenge c;
  auto instruction = readString(in);
  if (!instruction) return Fail(instruction.error());
  auto prompt = readString(in);
  if (!prompt) return Fail(prompt.error());
  auto echo = in.ReadByte();
  if (!echo) return Fail(echo.error());
  return Challenge{std::move(*instruction), std::move(*prompt), *echo != 0};
}

// 6 ends the login, 134 asks the next question.
Result<std::optional<Challenge>> loginReply(const Reply& reply) {
  // Only success and a challenge request are listed as accepted replies, so any other type here is
  // read as a challenge.
  if (reply.type == agent::SSH_AGENT_SUCCESS) return std::optional<Challenge>();
  Reader in = reply.body;
  auto c = readChallenge(in);
  if (!c) return Fail(c.error());
  return std::optional<Challenge>(std::move(*c));
}

// Negative values are sent as their 32-bit two's complement, e.g. -1 as 0xffffffff.
Bytes offsetLimit(int32_t offset, int32_t limit) {
  Bytes p;
  secsh::AppendUint32(p, static_cast<uint32_t>(offset));
  secsh::AppendUint32(p, static_cast<uint32_t>(limit));
  return p;
}

// Rows of name plus selected byte run to the end of the body; an end-of-data error while reading a
// name ends the page, and an empty body gives an empty page. If several rows are flagged, the last
// one wins.
Result<RolePage> readRoleRows(Reader in) {
  RolePage page;
  for (;;) {
    auto name = secsh::DecodeDataView(in);
    if (!name) {
      if (name.error() == ErrEOF()) return page;
      return Fail(std::string(kInvalidResponse));
    }
    auto selected = in.ReadByte();
    if (!selected) return Fail(std::string(kInvalidResponse));
    page.names.emplace_back(secsh::AsText(*name));
    if (*selected != 0) page.selected = page.names.back();
  }
}

// Roles and AWS roles share this; they differ only in the request and reply types.
Result<RolePage> requestRoleList(AgentConnection& conn, uint8_t type, uint8_t reply_type, int32_t offset,
                                 int32_t limit) {
  auto reply = conn.Exchange(type, offsetLimit(offset, limit), {reply_type}, kOperationTexts);
  if (!reply) return Fail(reply.error());
  return readRoleRows(reply->body);
}

Result<sshTarget> readTarget(Reader& in, std::string& selected) {
  sshTarget t;
  auto name = readString(in);
  // Each read runs only if the earlier one succeeded, so the first error reaches the check on
  // count.
  auto flag = name ? in.ReadByte() : Result<uint8_t>(Fail(name.error()));
  auto count = flag ? in.ReadUint32() : Result<uint32_t>(Fail(flag.error()));
  if (!count) return Fail(count.error());
  t.name = std::move(*name);
  // selected belongs to the whole page, so the last flagged target of any host wins.
  if (*flag != 0) selected = t.name;
  for (uint32_t r = 0; r < *count; ++r) {
    auto role = readString(in);
    if (!role) return Fail(role.error());
    t.roles.push_back(std::move(*role));
  }
  return t;
}

// Layout: host count, then per host its name, target count and targets, each a name, selected
// byte, role count and roles.
Result<TargetPage> readTargets(Reader in) {
  TargetPage page;
  auto hosts = in.ReadUint32();
  if (!hosts) return Fail(hosts.error());
  for (uint32_t h = 0; h < *hosts; ++h) {
    targetHost host;
    auto name = readString(in);
    if (!name) return Fail(name.error());
    host.name = std::move(*name);
    auto targets = in.ReadUint32();
    if (!targets) return Fail(targets.error());
    for (uint32_t t = 0; t < *targets; ++t) {
      auto target = readTarget(in, page.selected);
      if (!target) return Fail(target.error());
      host.sshTargets.push_back(std::move(*target));
    }
    page.hosts.push_back(std::move(host));
  }
  return page;
}

}  // namespace

Result<std::optional<Challenge>> login(AgentConnection& conn, const std::string& user, const std::string& password) {
  Bytes payload;
  secsh::EncodeData(payload, user);
  secsh::EncodeData(payload, password);
  auto reply = conn.Exchange(agent::SSH2_AGENTC_LOGIN, payload,
                             {agent::SSH_AGENT_SUCCESS, agent::SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST}, kLoginTexts);
  // Wiped before the result is checked, so the password is cleared on failure too.
  SecureWipe(payload);
  if (!reply) return Fail(reply.error());
  return loginReply(*reply);
}

Status challenge(AgentConnection& conn, Console& console, const std::optional<Challenge>& first) {
  if (!first) return Fail("Invalid challenge");
  Challenge c = *first;
  for (;;) {
    if (!c.instruction.empty()) console.Out("%s\n", Lines{c.instruction});
    // The echo prompt is flushed so it shows before the answer is read; a hidden answer is read
    // through ReadSecret with the prompt, and a newline is written after it.
    if (c.echo) {
      console.Out("%s: ", c.challenge);
      console.Flush();
    }
    Result<std::string> line = c.echo ? ReadLine(console.in) : console.ReadSecret("%s: ", c.challenge);
    if (!c.echo) console.Out("\n");
    if (!line) return Fail("Failed to read user response");
    Bytes payload;
    // The answer is sent trimmed of surrounding white space, and the console line is wiped once
    // encoded.
    secsh::EncodeData(payload, TrimSpace(*line));
    SecureWipe(*line);
    auto reply = conn.Exchange(agent::SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE, payload,
                               {agent::SSH_AGENT_SUCCESS, agent::SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST}, kLoginTexts);
    SecureWipe(payload);
    if (!reply) return Fail(reply.error());
    auto next = loginReply(*reply);
    if (!next) return Fail(next.error());
    // An empty challenge means the agent accepted; only success or an error leaves the loop.
    if (!*next) return {};
    c = std::move(**next);
  }
}

// Sends no payload and accepts only success.
Status logout(AgentConnection& conn) {
  auto reply = conn.Exchange(agent::SSH2_AGENTC_LOGOUT, {}, {agent::SSH_AGENT_SUCCESS},
                             {"Logout failed", "Logout failed: unexpected response from agent: %d"});
  if (!reply) return Fail(reply.error());
  return {};
}

Result<agentStatus> requestStatus(AgentConnection& conn) {
  auto reply = conn.Exchange(agent::SSH2_AGENTC_STATUS_REQUEST, {}, {agent::SSH2_AGENTC_STATUS_RESPONSE},
                             {"Unknown status", "Failed to get status: unknown message %d"});
  if (!reply) return Fail(reply.error());
  agentStatus s;
  std::string aws_role;
  // The eight fields arrive in this order; the AWS role is read only to move the reader past it
  // and is not kept.
  std::string* fields[] = {&s.server,   &s.serverVersion, &s.agentVersion, &s.loginStatus,
                           &s.userName, &s.target,        &s.role,         &aws_role};
  for (std::string* field : fields) {
    auto value = readString(reply->body);
    if (!value) return Fail(value.error());
    *field = std::move(*value);
  }
  // Agents that predate the file name end the reply after the AWS role.
  auto file = readString(reply->body);
  // Otherwise configFileName stays empty, and serverCommand falls back to the default file.
  if (file) {
    s.configFileName = std::move(*file);
  } else if (file.error() != ErrEOF()) {
    return Fail(file.error());
  }
  return s;
}

Status reloadConfig(AgentConnection& conn, const std::string& path) {
  Bytes payload;
  secsh::EncodeData(payload, path);
  auto reply = conn.Exchange(agent::SSH2_AGENTC_RELOAD_REQUEST, payload, {agent::SSH_AGENT_SUCCESS}, kOperationTexts);
  if (!reply) return Fail(reply.error());
  return {};
}

Result<RolePage> requestRoles(AgentConnection& conn, int32_t offset, int32_t limit) {
  return requestRoleList(conn, agent::SSH2_AGENTC_ROLES_REQUEST, agent::SSH2_AGENTC_ROLES_RESPONSE, offset, limit);
}

Result<RolePage> requestAWSRoles(AgentConnection& conn, int32_t offset, int32_t limit) {
  return requestRoleList(conn, agent::SSH2_AGENTC_AWS_ROLES_REQUEST, agent::SSH2_AGENTC_AWS_ROLES_RESPONSE, offset,
                         limit);
}

Result<TargetPage> requestTargets(AgentConnection& conn, int32_t offset, int32_t limit) {
  auto reply = conn.Exchange(agent::SSH2_AGENTC_TARGETS_REQUEST, offsetLimit(offset, limit),
                             {agent::SSH2_AGENTC_TARGETS_RESPONSE}, kOperationTexts);
  if (!reply) return Fail(reply.error());
  auto page = readTargets(reply->body);
  // Any decode error becomes kInvalidResponse.
  if (!page) return Fail(std::string(kInvalidResponse));
  return page;
}

Result<std::string> set(AgentConnection& conn, uint8_t type, const std::string& name) {
  Bytes payload;
  secsh::EncodeData(payload, name);
  auto reply = conn.Exchange(type, payload, {agent::SSH_AGENT_SUCCESS}, kOperationTexts);
  if (!reply) return Fail(reply.error());
  // The selected name comes in the success body; an empty or unreadable body gives an empty name,
  // not a failure.
  auto selected = readString(reply->body);
  return selected ? *selected : std::string();
}

}  // namespace zelvo::ctl
