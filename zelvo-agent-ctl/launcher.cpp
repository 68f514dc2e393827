/*
 * Turns an ssh, scp or sftp command line into the argv to spawn, using the target list the agent
 * returns. executeCommand checks the tool and that some argument holds '@', then fetches the
 * targets and has planLaunch build the plan. It selects the matched target in the agent, requires
 * ZELVO_AGENT_PROXY for extender targets and hands the argv to runTool. planLaunch splits the
 * matched target name into user, host, port and extender prefix, checks the names, rewrites the
 * argument and inserts options after the tool name. launchCommand prints any failure and maps it
 * to exit status 1.
 */
#include "zelvo-agent-ctl/launcher.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/format.h"
#include "lib/utils/hostport/hostport.h"
#include "lib/utils/hostport/parse.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/spawn.h"
#include "zelvo-agent-ctl/commands.h"
#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {
namespace {

bool nameChar(char c, std::string_view extra) {
  // ASCII letters, digits, '.', '_', plus any character of extra.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         extra.find(c) != std::string_view::npos;
}

// [A-Za-z0-9._][A-Za-z0-9._-]*
bool validExtender(std::string_view s) {
  // A '-' is refused first and allowed later: "ext1" passes, "-ext" fails at its first character
  // and "ext$(id)" fails at '$'.
  if (s.empty() || !nameChar(s[0], "")) return false;
  for (char c : s) {
    if (!nameChar(c, "-")) return false;
  }
  return true;
}

// [A-Za-z0-9._:-]+ and no leading "-", which ssh would read as an option.
bool validHost(std::string_view s) {
  // ':' is let through for bare IPv6 addresses such as "::1", but "-web" is refused.
  if (s.empty() || s[0] == '-') return false;
  for (char c : s) {
    if (!nameChar(c, ":-")) return false;
  }
  return true;
}

// The target whose name equals the argument; else the first whose name is
// followed in the argument by ":" (a remote path of scp or sftp).
const sshTarget* matchTarget(const std::vector<targetHost>& hosts, const std::string& arg) {
  // Exact names are tried over all hosts before any prefix, so "root@web:22" picks target
  // "root@web:22" even when "root@web" comes first.
  for (const auto& host : hosts) {
    for (const auto& t : host.sshTargets) {
      if (t.name == arg) return &t;
    }
  }
  for (const auto& host : hosts) {
    for (const auto& t : host.sshTargets) {
      // The following ':' keeps "root@web" from matching "root@webserver"; an empty name is
      // skipped.
      if (!t.name.empty() && arg.size() > t.name.size() && arg.starts_with(t.name) && arg[t.name.size()] == ':') {
        return &t;
      }
    }
  }
  return nullptr;
}

}  // namespace

Result<LaunchPlan> planLaunch(const std::string& tool, const std::vector<std::string>& args,
                              const std::vector<targetHost>& hosts) {
  LaunchPlan plan;
  // The plan starts as the command as typed, which is what gets returned when no target matches.
  plan.argv.push_back(tool);
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  size_t index = 0;
  while (index < args.size() && args[index].find('@') == std::string::npos) ++index;
  if (index == args.size()) return Fail("missing target");
  const std::string& arg = args[index];
  const sshTarget* target = matchTarget(hosts, arg);
  // No target matched: the tool runs unchanged and nothing is selected.
  if (target == nullptr) return plan;

  // A user name may itself hold "@"; ssh splits at the last one.
  const size_t at = target->name.rfind('@');
  if (at == std::string::npos) return Fail("target does not contain username");
  // With "a@corp@web" the user is "a@corp" and the rest is "web".
  const std::string user = target->name.substr(0, at);
  // "web:2222" gives host "web" and port "2222"; "ext1/db" then gives prefix "ext1" and bare host
  // "db".
  const auto [host, port] = hostport::Parse(target->name.substr(at + 1));
  const auto [prefix, bare] = hostport::ParseExtenderPrefix(host);
  if (!prefix.empty() && !validExtender(prefix)) {
    return Fail(Format("target %q has an invalid extender name %q", target->name, prefix));
  }
  if (!validHost(bare)) return Fail(Format("target %q has an invalid host name %q", target->name, bare));

  // scp and sftp read "host:path", so an IPv6 address needs its brackets there.
  const bool bracket = tool != "ssh" && bare.find(':') != std::string::npos;
  // Index + 1 skips the tool name. The remainder after the target name is kept, so
  // "root@web:2222:/etc/motd" with target "root@web:2222" becomes "root@web:/etc/motd", and
  // "root@[::1]:/f" for scp.
  plan.argv[index + 1] = user + "@" + (bracket ? "[" + bare + "]" : bare) + arg.substr(target->name.size());
  plan.target = target->name;
  plan.extenderPrefix = prefix;
  std::vector<std::string> front;
  // ssh takes the port as -p, scp and sftp as -P.
  if (!port.empty()) front.insert(front.end(), {tool == "ssh" ? "-p" : "-P", port});
  if (!prefix.empty()) {
    // $ZELVO_AGENT_PROXY is left for the shell to expand. ssh fills %h from the HostName option,
    // here "ext1/db", and fills %p with the port.
    front.insert(front.end(), {"-o", "ProxyCommand zelvo-nc -x \"$ZELVO_AGENT_PROXY\" %h %p", "-o",
                               "HostName " + prefix + "/" + bare});
  }
  // Inserted after the argument was rewritten, so index + 1 still pointed at it then.
  plan.argv.insert(plan.argv.begin() + 1, front.begin(), front.end());
  return plan;
}

Status runTool(const std::vector<std::string>& argv) {
  // The tool gets the signal handling a shell would give it, not ours.
  posix::SpawnOptions spawn(argv);
  // SIGPIPE goes back to its default action in the child, since this program ignores it.
  spawn.defaultSignals = {SIGPIPE};
  // Flushes this process's buffered output so it appears before the tool's.
  std::fflush(nullptr);
  const auto pid = posix::Spawn(spawn);
  // ENOENT becomes the "executable file not found in $PATH" text.
  if (!pid && pid.error().err == ENOENT) return Fail(posix::NotFoundInPath(argv[0]));
  if (!pid) return Fail(posix::OsError(pid.error()));
  const auto status = posix::WaitFor(*pid);
  if (!status) return Fail("wait: " + posix::ErrnoText(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  // Any other end is described, such as "exit status 255" or "signal: killed".
  return Fail(posix::WaitStatusText(*status));
}

Status executeCommand(AgentConnection& conn, const std::string& tool, const std::vector<std::string>& args) {
  // Only these three tools are accepted.
  if (tool != "ssh" && tool != "scp" && tool != "sftp") return Fail(Format("unsupported command %s", tool));
  // Checked before any request, so a command with no '@' never contacts the agent.
  if (std::none_of(args.begin(), args.end(), [](const auto& a) { return a.find('@') != std::string::npos; })) {
    return Fail("missing target");
  }
  auto page = requestTargets(conn, -1, -1);
  if (!page) return Fail(page.error());
  auto plan = planLaunch(tool, args, page->hosts);
  if (!plan) return Fail(plan.error());
  if (plan->target) {
    // The tool is started also when the selection fails: the agent then
    // offers what it offers without one.
    (void)selectTarget(conn, *plan->target);
  }
  // Checked after the selection, so a missing variable fails the command with the target already
  // selected.
  if (!plan->extenderPrefix.empty()) {
    const char* proxy = std::getenv("ZELVO_AGENT_PROXY");
    if (proxy == nullptr || *proxy == '\0') return Fail("ZELVO_AGENT_PROXY is not defined");
  }
  return runTool(plan->argv);
}

int launchCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  // Expects args to hold at least the tool name, followed by the tool's own arguments.
  const std::string& tool = args[0];
  if (auto st = executeCommand(conn, tool, Args(args.begin() + 1, args.end())); !st) {
    inv.console.Err("Failed to execute %s: %v\n", tool, st.error());
    return 1;
  }
  return 0;
}

}  // namespace zelvo::ctl
