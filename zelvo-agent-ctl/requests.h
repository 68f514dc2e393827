#pragma once
// The agent requests of the control program, one request exchange each.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "zelvo-agent-ctl/agent_conn.h"
#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {

// A multi-factor question of the agent.
struct Challenge {
  std::string instruction;
  std::string challenge;  // shown as the prompt
  bool echo = false;      // the answer may be shown while it is typed
};

// The control program's reading of the status reply.
struct agentStatus {
  std::string server;
  std::string serverVersion;
  std::string agentVersion;
  std::string loginStatus;
  std::string userName;
  std::string target;
  std::string role;
  std::string configFileName;
};

// A page of roles or AWS roles: names in the agent's order and the selected one.
struct RolePage {
  std::vector<std::string> names;
  std::string selected;
  bool operator==(const RolePage&) const = default;
};

struct sshTarget {
  std::string name;  // user "@" host text
  std::vector<std::string> roles;
  bool operator==(const sshTarget&) const = default;
};

struct targetHost {
  std::string name;
  std::vector<sshTarget> sshTargets;
  bool operator==(const targetHost&) const = default;
};

struct TargetPage {
  std::vector<targetHost> hosts;
  std::string selected;
  bool operator==(const TargetPage&) const = default;
};

// Success, or the agent's first challenge.
Result<std::optional<Challenge>> login(AgentConnection& conn, const std::string& user, const std::string& password);
// Answers challenges at the console until the agent accepts or refuses.
Status challenge(AgentConnection& conn, Console& console, const std::optional<Challenge>& first);
Status logout(AgentConnection& conn);
Result<agentStatus> requestStatus(AgentConnection& conn);
Status reloadConfig(AgentConnection& conn, const std::string& path);
Result<RolePage> requestRoles(AgentConnection& conn, int32_t offset, int32_t limit);
Result<RolePage> requestAWSRoles(AgentConnection& conn, int32_t offset, int32_t limit);
Result<TargetPage> requestTargets(AgentConnection& conn, int32_t offset, int32_t limit);
// Selects (or with an empty name clears) a role, target or AWS role; the
// name now selected in the agent.
Result<std::string> set(AgentConnection& conn, uint8_t type, const std::string& name);

}  // namespace zelvo::ctl
