/*
 * Implements the program's start: flags are parsed first, then the version and setenv requests are
 * answered without the agent, and only then is SSH_AUTH_SOCK dialled and the first word dispatched
 * to a command handler. Exit status 2 marks a flag error or a help request, 1 a usage or
 * connection failure.
 */
#include "zelvo-agent-ctl/ctl.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/utils/flags/flags.h"
#include "lib/version/version.h"
#include "zelvo-agent-ctl/commands.h"
#include "zelvo-agent-util/config.h"
#include "zelvo-agent-util/current-user.h"
#include "zelvo-agent-util/shell-exports.h"

namespace zelvo::ctl {
namespace {

constexpr std::string_view kTitle = "Zelvo Agent Ctl";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The settings of the agent that the caller's shell runs under; unset ones are left out.
void printSetenv(Console& console, bool bourne, bool csh) {
  // Values are read from the ZELVO_ variables and written under the SSH_ names, e.g.
  // ZELVO_AUTH_SOCK=/tmp/a becomes SSH_AUTH_SOCK=/tmp/a; an empty or unset source leaves that
  // setting out.
  util::ShellSettings settings;
  for (const auto& [name, from] :
       {std::pair{"SSH_AUTH_SOCK", "ZELVO_AUTH_SOCK"}, {"SSH_AGENT_PID", "ZELVO_AGENT_PID"}}) {
    if (std::string value = env(from); !value.empty()) settings.emplace_back(name, std::move(value));
  }
  // Lines keeps the line breaks of the composed exports when the console escapes them.
  console.Out("%s", Lines{util::ShellExports(settings, bourne, csh)});
}

using Handler = int (*)(Invocation&, AgentConnection&, const Args&);

int dispatch(Invocation& inv, AgentConnection& conn, const Args& words) {
  static const std::map<std::string, Handler, std::less<>> kCommands = {
      {"status", statusCommand},    {"login", loginCommand},   {"logout", logoutCommand}, {"role", roleCommand},
      {"aws-role", awsRoleCommand}, {"target", targetCommand}, {"server", serverCommand},
  };
  const std::string& word = words[0];
  // The launch tools get the whole word list, tool name included; every other command gets only
  // the words after its command word.
  if (word == "ssh" || word == "scp" || word == "sftp") return launchCommand(inv, conn, words);
  auto it = kCommands.find(word);
  if (it == kCommands.end()) return unknownCommand(inv);
  return it->second(inv, conn, Args(words.begin() + 1, words.end()));
}

}  // namespace

int Main(int argc, const char* const* argv, Console& console) {
  const std::string program = argc > 0 ? argv[0] : "zelvo-agent-ctl";
  flags::FlagSet options(program);
  bool* version = options.Bool("v", false, "Output version information and exit");
  bool* csh = options.Bool("c", false, "Output env variables in C-shell format");
  bool* bourne = options.Bool("s", false, "Output env variables in Bourne shell format");
  switch (options.Parse(argc, argv)) {
    case flags::Outcome::kOk:
      break;
    case flags::Outcome::kHelp:
      printUsage(console, program);
      return 2;
    case flags::Outcome::kError:
      console.Err("%s\n", options.Error());
      printUsage(console, program);
      return 2;
  }

  const util::CurrentUser user = util::LookUpCurrentUser();
  // The default config file is derived from the home directory only when the user's name was
  // found; otherwise it stays empty.
  Invocation inv{console,   program,   env("SSH_AUTH_SOCK"), user.name ? util::DefaultConfigFile(user.home) : "",
                 user.name, user.error};
  if (*version) {
    console.Out("%s", Lines{version::VersionText(kTitle)});
    return 0;
  }
  const Args& words = options.Args();
  if (words.empty()) {
    printUsage(console, program);
    return 1;
  }
  // setenv needs no agent, so it is answered before SSH_AUTH_SOCK is checked.
  if (words[0] == "setenv") {
    printSetenv(console, *bourne, *csh);
    return 0;
  }
  if (inv.socketPath.empty()) {
    console.Err("SSH_AUTH_SOCK not set\n");
    return 1;
  }
  auto conn = AgentConnection::Connect(inv.socketPath);
  if (!conn) {
    console.Err("Failed to connect to SSH agent: %v\n", conn.error());
    console.Err("Please check that Zelvo SSH Agent is listening at\n  SSH_AUTH_SOCK=%s\n", inv.socketPath);
    return 1;
  }
  return dispatch(inv, *conn, words);
}

}  // namespace zelvo::ctl
