/*
 * Implements the control program's commands over one agent connection: status, login and logout,
 * and list, set and unset of roles, AWS roles and targets. The three selection commands share
 * runSelection, which is driven by a table of function pointers and texts for each kind. Listings
 * go through listPages, which asks the agent for fixed-size pages by offset and stops on a short
 * page, a repeated page or a page cap. A failed request is printed on standard error and gives
 * exit status 1.
 */
#include "zelvo-agent-ctl/commands.h"

#include "lib/base/diaglog.h"
#include "lib/base/secure-wipe.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "zelvo-agent-ctl/render.h"

namespace zelvo::ctl {
namespace {

// Entries asked for per page; a page holding fewer is taken as the last. E.g. 230 roles: offsets 0
// and 100 give full pages, and offset 200 gives 30, which ends the listing.
constexpr int32_t kPageSize = 100;
// A server that keeps answering full pages (or ignores the offset) must not
// keep a listing going for ever.
constexpr int kMaxPages = 1000;

// Prints the error as one escaped line on standard error and gives the exit status 1.
int fail(Console& console, const Error& err) {
  console.Err("%v\n", err);
  return 1;
}

// The selected entry is marked with an asterisk and printed in bold green through ANSI escapes;
// the others get two spaces, so all names line up.
void printEntry(Console& console, const std::string& text, bool selected) {
  if (selected) {
    console.Out("* \33[1;32m%s\33[0m\n", text);
  } else {
    console.Out("  %s\n", text);
  }
}

// Asks for page after page, printing the header before the first one, until
// a page is not full, a page comes again (a server that ignores the offset)
// or kMaxPages have come. `print` shows a page and says how many entries it
// held.
template <typename Request, typename Print>
Status listPages(Console& console, AgentConnection& conn, std::string_view header, Request request, Print print) {
  using Page = std::decay_t<decltype(*request(conn, 0, 0))>;
  // Page is the type the request returns inside its Result, so that two pages can be compared to
  // catch a server that ignores the offset.
  std::optional<Page> previous;
  for (int pages = 0, offset = 0; pages < kMaxPages; ++pages, offset += kPageSize) {
    auto page = request(conn, offset, kPageSize);
    if (!page) return Fail(page.error());
    // The header is printed only once the first page has come, so a first request that fails
    // prints no header at all.
    if (offset == 0) console.Out(header);
    // A page equal to the one before is neither printed nor counted: the listing ends as though it
    // were short.
    if (previous && *previous == *page) return {};
    if (print(*page) < static_cast<size_t>(kPageSize)) return {};
    previous = std::move(*page);
  }
  return {};
}

template <typename Request, typename Render>
Status listRoleEntries(Console& console, AgentConnection& conn, std::string_view header, Request request,
                       Render render) {
  // The name equal to the page's selected one is the one the agent has chosen, and only it is
  // marked.
  return listPages(console, conn, header, request, [&](const RolePage& page) {
    for (const auto& name : page.names) printEntry(console, render(name), name == page.selected);
    return page.names.size();
  });
}

void printTargetPage(Console& console, const TargetPage& page) {
  for (const auto& host : page.hosts) {
    console.Out("\n");
    console.Out("  %s\n", host.name);
    for (const auto& target : host.sshTargets) {
      std::string roles;
      // Roles are joined with a comma and a space; the empty check keeps a separator off the
      // front.
      for (const auto& role : target.roles) roles += (roles.empty() ? "" : ", ") + renderRole(role);
      if (target.name == page.selected) {
        console.Out("*     \33[1;32m%-32s\33[0m\t%s\n", target.name, roles);
      } else {
        console.Out("      %-32s\t%s\n", target.name, roles);
      }
    }
  }
}

// list, set NAME, unset for one kind of selection.
struct SelectionCommand {
  // list prints a whole listing; select sends a name to the agent (an empty one clears the
  // selection) and returns the name the agent now selects.
  Status (*list)(Console&, AgentConnection&);
  Result<std::string> (*select)(AgentConnection&, const std::string&);
  const char* missing;
  const char* selectedText;  // "%s" is the name the agent now selects
  // render turns the returned name into the text for selectedText; asIs keeps it unchanged.
  std::string (*render)(std::string_view);
  const char* cleared;
};

std::string asIs(std::string_view s) { return std::string(s); }

int runSelection(Invocation& inv, AgentConnection& conn, const Args& args, const SelectionCommand& cmd) {
  Console& console = inv.console;
  // With no arguments the sub-command is list, so a bare "role" lists the roles.
  const SubCommand sub = splitSubCommand(args);
  if (sub.word == "list") {
    if (auto st = cmd.list(console, conn); !st) return fail(console, st.error());
    return 0;
  }
  if (sub.word == "set") {
    // set takes exactly one name; none or several print cmd.missing and exit with 1.
    if (sub.args.size() != 1) {
      console.Err(cmd.missing);
      return 1;
    }
    auto name = cmd.select(conn, sub.args[0]);
    if (!name) return fail(console, name.error());
    // The name printed is the one the agent returned, not the argument as typed.
    console.Out(cmd.selectedText, cmd.render(*name));
    return 0;
  }
  if (sub.word == "unset") {
    // unset is a select of the empty name.
    auto name = cmd.select(conn, "");
    if (!name) return fail(console, name.error());
    console.Out(cmd.cleared);
    return 0;
  }
  return unknownCommand(inv);
}

}  // namespace

void printUsage(Console& console, const std::string& program) {
  // Only the last path component is shown, e.g. /usr/bin/zelvo-agent-ctl prints as
  // zelvo-agent-ctl.
  const size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  console.Out("usage: %s [OPTION]... command [ARGS]\n", name);
  console.Out(
      "Possible commands are:\n"
      "  status           \tDisplay Zelvo SSH Agent login status\n"
      "  login [USERNAME] \tLogin to Zelvo SSH Agent\n"
      "  logout           \tLogout\n"
      "  target list      \tList accessible SSH targets\n"
      "  target set TARGET\tSet target\n"
      "  target unset     \tUnset target\n"
      "  role list        \tList available roles\n"
      "  role set ROLE    \tSet role\n"
      "  role unset       \tUnset role\n"
      "  aws-role list    \tList available AWS roles\n"
      "  aws-role set ROLE\tSet AWS role\n"
      "  aws-role unset   \tUnset AWS role\n"
      "  server list      \tList trusted Zelvo servers\n"
      "  server probe URL \tProbe Zelvo server at URL\n"
      "  server set URL   \tSelect Zelvo server at URL\n"
      "  server remove URL\tRemove Zelvo server at URL\n"
      "  setenv           \tOutput env variables\n"
      "  ssh [OPTS] TARGET\tOpen ssh connection to target\n"
      "  sftp [OPTS] TARGET[:FILE] [FILE]\n"
      "                   \tOpen sftp connection to target\n"
      "  scp [OPTS] TARGET[:FILE] [FILE]\n"
      "                   \tOpen scp connection to target\n"
      "Possible options are:\n");
  // Standard output is flushed before the option list goes to standard error, so on a shared
  // terminal the option lines follow the command lines.
  console.Flush();
  console.Err(
      "  -c\tOutput env variables in C-shell format\n"
      "  -s\tOutput env variables in Bourne shell format\n"
      "  -v\tOutput version information and exit\n");
}

SubCommand splitSubCommand(const Args& args) {
  if (args.empty()) return {"list", {}};
  return {args[0], Args(args.begin() + 1, args.end())};
}

int unknownCommand(Invocation& inv) {
  inv.console.Err("Unknown command\n");
  printUsage(inv.console, inv.program);
  return 1;
}

Status displayStatus(Console& console, AgentConnection& conn) {
  console.Out("Zelvo SSH Agent Status\n");
  auto s = requestStatus(conn);
  if (!s) return Fail(s.error());
  if (!s->agentVersion.empty()) console.Out("  %-16s\t%s\n", "Agent Version", s->agentVersion);
  // With no server the block ends after the version line; none of the later fields is shown.
  if (s->server.empty()) {
    console.Out("  %-16s\n", "No trusted Zelvo servers");
    return {};
  }
  console.Out("  %-16s\t%s\n", "Zelvo Server", s->server);
  if (!s->serverVersion.empty()) console.Out("  %-16s\t%s\n", "Server Version", s->serverVersion);
  console.Out("  %-16s\t", "Login status");
  // The user name, when known, comes before the login status on the same line, e.g. "alice " and
  // then the status.
  if (!s->userName.empty()) console.Out("%s ", s->userName);
  console.Out("%s\n", s->loginStatus);
  if (!s->target.empty()) console.Out("  %-16s\t%s\n", "Target", s->target);
  if (!s->role.empty()) console.Out("  %-16s\t%s\n", "Role", renderRole(s->role));
  return {};
}

int statusCommand(Invocation& inv, AgentConnection& conn, const Args&) {
  if (auto st = displayStatus(inv.console, conn); !st) {
    inv.console.Err("%v\n\n", st.error());
    // Any failure, a failure to reach the agent included, adds the hint that names the socket
    // path.
    inv.console.Err("Please check that Zelvo SSH Agent is listening at\n  SSH_AUTH_SOCK=%s\n", inv.socketPath);
    return 1;
  }
  return 0;
}

int loginCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  Console& console = inv.console;
  if (args.size() > 1) {
    printUsage(console, inv.program);
    return 1;
  }
  std::string user;
  // The user is the argument if one is given, else the current user's login name; without either,
  // the lookup error goes through diag and the command fails before any prompt.
  if (!args.empty()) {
    user = args[0];
  } else if (inv.userName) {
    user = *inv.userName;
  } else {
    // Standard output is flushed first, so the diagnostic comes after anything already written.
    console.Flush();
    diag::Print(Format("Failed to get current user: %v", inv.userError));
    return 1;
  }
  auto line = console.ReadSecret("%s's password: ", user);
  console.Out("\n");
  if (!line) {
    console.Err("Failed to read password: %v\n", line.error());
    return 1;
  }
  // White space around the answer is trimmed; the line read is wiped at once, and the trimmed copy
  // right after the login request.
  std::string password(TrimSpace(*line));
  SecureWipe(*line);
  auto first = login(conn, user, password);
  SecureWipe(password);
  if (!first) return fail(console, first.error());
  // A login result that tests true is handed to challenge, which goes on with the login over the
  // same connection.
  if (*first) {
    if (auto st = challenge(conn, console, *first); !st) return fail(console, st.error());
  }
  return 0;
}

int logoutCommand(Invocation& inv, AgentConnection& conn, const Args&) {
  if (auto st = logout(conn); !st) return fail(inv.console, st.error());
  inv.console.Out("Logged out\n");
  return 0;
}

Status listRoles(Console& console, AgentConnection& conn) {
  return listRoleEntries(console, conn, "Available roles:\n", requestRoles, renderRole);
}

Status listAWSRoles(Console& console, AgentConnection& conn) {
  return listRoleEntries(console, conn, "Available AWS roles:\n", requestAWSRoles, renderAWSRole);
}

Status listTargets(Console& console, AgentConnection& conn) {
  return listPages(console, conn, "Accessible targets and granting roles:\n", requestTargets,
                   [&](const TargetPage& page) {
                     printTargetPage(console, page);
                     // A target page counts as full by its number of hosts, not of targets.
                     return page.hosts.size();
                   });
}

Result<std::string> selectRole(AgentConnection& conn, const std::string& argument) {
  // Role names pass through unquoteArgument; target names are sent as given.
  return set(conn, agent::SSH2_AGENTC_SELECT_ROLE_REQUEST, unquoteArgument(argument));
}

Result<std::string> selectAWSRole(AgentConnection& conn, const std::string& argument) {
  return set(conn, agent::SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST, unquoteArgument(argument));
}

Result<std::string> selectTarget(AgentConnection& conn, const std::string& argument) {
  return set(conn, agent::SSH2_AGENTC_SELECT_TARGET_REQUEST, argument);
}

int roleCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  return runSelection(
      inv, conn, args,
      {listRoles, selectRole, "Missing rolename\n", "Selected role %s\n", renderRole, "Cleared selected role\n"});
}

int awsRoleCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  return runSelection(inv, conn, args,
                      {listAWSRoles, selectAWSRole, "Missing rolename\n", "Selected AWS role '%s'\n", asIs,
                       "Cleared selected AWS role\n"});
}

int targetCommand(Invocation& inv, AgentConnection& conn, const Args& args) {
  return runSelection(
      inv, conn, args,
      {listTargets, selectTarget, "Missing target\n", "Selected target '%s'\n", asIs, "Cleared selected target\n"});
}

}  // namespace zelvo::ctl
