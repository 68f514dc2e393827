#pragma once
// Starting ssh, scp or sftp toward a target that the agent knows: the target
// is selected in the agent, the argument rewritten to the target's user and
// bare host, and the port and extender routing added as options.

#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "zelvo-agent-ctl/agent_conn.h"
#include "zelvo-agent-ctl/requests.h"

namespace zelvo::ctl {

// What to start, and which target to select first (none: no target matched).
struct LaunchPlan {
  std::vector<std::string> argv;  // argv[0] is the tool name
  std::optional<std::string> target;
  std::string extenderPrefix;  // non-empty: the connection goes through zelvo-nc
};

// Works out the plan from the command line and the agent's targets. Host and
// extender names from the server are checked before they reach the tool's
// options, since ssh hands the ProxyCommand to a shell.
Result<LaunchPlan> planLaunch(const std::string& tool, const std::vector<std::string>& args,
                              const std::vector<targetHost>& hosts);

// Selects the plan's target, checks ZELVO_AGENT_PROXY for an extender target,
// then runs the tool (found on PATH, environment and standard streams
// inherited) and waits for it. Success only when it ends with status 0.
Status executeCommand(AgentConnection& conn, const std::string& tool, const std::vector<std::string>& args);

// Runs argv[0] from PATH and waits: "exit status N", "signal: NAME", or the
// start failure.
Status runTool(const std::vector<std::string>& argv);

}  // namespace zelvo::ctl
