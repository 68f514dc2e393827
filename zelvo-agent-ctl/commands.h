#pragma once
// The commands of the control program and what a run knows when it
// dispatches one. Each command takes the arguments after its command word
// and returns the program's exit status.

#include <optional>
#include <string>
#include <vector>

#include "zelvo-agent-ctl/agent_conn.h"
#include "zelvo-agent-ctl/console.h"
#include "zelvo-agent-ctl/requests.h"

namespace zelvo::ctl {

using Args = std::vector<std::string>;

struct Invocation {
  Console& console;
  std::string program;                  // the path the program was started under
  std::string socketPath;               // SSH_AUTH_SOCK
  std::string defaultConfigFile;        // empty when the current user is unknown
  std::optional<std::string> userName;  // the current user's login name
  std::string userError;                // why it is unknown
};

// The usage text: command lines on standard output, the option list on
// standard error.
void printUsage(Console& console, const std::string& program);

int statusCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int loginCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int logoutCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int roleCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int awsRoleCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int targetCommand(Invocation& inv, AgentConnection& conn, const Args& args);
int serverCommand(Invocation& inv, AgentConnection& conn, const Args& args);
// `ssh`, `scp` and `sftp`: the tool name comes first in `args`.
int launchCommand(Invocation& inv, AgentConnection& conn, const Args& args);

// Prints the status block.
Status displayStatus(Console& console, AgentConnection& conn);
Status listRoles(Console& console, AgentConnection& conn);
Status listAWSRoles(Console& console, AgentConnection& conn);
Status listTargets(Console& console, AgentConnection& conn);
Result<std::string> selectRole(AgentConnection& conn, const std::string& argument);
Result<std::string> selectAWSRole(AgentConnection& conn, const std::string& argument);
Result<std::string> selectTarget(AgentConnection& conn, const std::string& argument);

// The sub-command word ("list" when none is given) and its arguments.
struct SubCommand {
  std::string word;
  Args args;
};
SubCommand splitSubCommand(const Args& args);
// "Unknown command", the usage text, status 1.
int unknownCommand(Invocation& inv);

}  // namespace zelvo::ctl
