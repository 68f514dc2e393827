#include "zelvo-agent-ctl/ctl.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/utils/flags/flags.h"
#include "lib/version/version.h"
#include "zelvo-agent-ctl/commands.h"
#include "zelvo-agent-util/config.h"

namespace zelvo::ctl {
namespace {

constexpr std::string_view kTitle = "Zelvo Agent Ctl";

struct CurrentUser {
  std::optional<std::string> name;
  std::string home;
  std::string error;
};

CurrentUser lookUpCurrentUser() {
  CurrentUser user;
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    user.error = Format("user: unknown userid %d", uid);
    return user;
  }
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir ? pw.pw_dir : "";
  return user;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void printSetenv(Console& console, bool bourne, bool csh) {
  if (!bourne && !csh) {
    const std::string shell = env("SHELL");
    csh = shell.size() >= 3 && shell.ends_with("csh");
    bourne = !csh;
  }
  const std::pair<const char*, std::string> pairs[] = {{"SSH_AUTH_SOCK", env("ZELVO_AUTH_SOCK")},
                                                       {"SSH_AGENT_PID", env("ZELVO_AGENT_PID")}};
  if (bourne) {
    for (const auto& [name, value] : pairs) {
      if (!value.empty()) console.Out("%s=%s; export %s;\n", name, value, name);
    }
  }
  if (csh) {
    for (const auto& [name, value] : pairs) {
      if (!value.empty()) console.Out("setenv %s %s;\n", name, value);
    }
  }
}

using Handler = int (*)(Invocation&, AgentConnection&, const Args&);

int dispatch(Invocation& inv, AgentConnection& conn, const Args& words) {
  static const std::map<std::string, Handler, std::less<>> kCommands = {
      {"status", statusCommand},    {"login", loginCommand},   {"logout", logoutCommand}, {"role", roleCommand},
      {"aws-role", awsRoleCommand}, {"target", targetCommand}, {"server", serverCommand},
  };
  const std::string& word = words[0];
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

  const CurrentUser user = lookUpCurrentUser();
  Invocation inv{console,   program,   env("SSH_AUTH_SOCK"), user.name ? util::DefaultConfigFile(user.home) : "",
                 user.name, user.error};
  if (*version) {
    console.Out("%s", version::VersionText(kTitle));
    return 0;
  }
  const Args& words = options.Args();
  if (words.empty()) {
    printUsage(console, program);
    return 1;
  }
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
