/*
 * Runs each case with SHELL set or removed for the one call. The cases cover each form asked for
 * explicitly, both forms together in Bourne-then-C order, the choice made from SHELL, and an empty
 * list of settings. The socket path holds a space, which the expected text keeps unquoted.
 */
#include "zelvo-agent-util/shell-exports.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/env.h"

namespace zelvo::util {
namespace {

TEST(ShellExports, FormsAndTheUsersShell) {
  const ShellSettings two = {{"SSH_AUTH_SOCK", "/tmp/a b/agent.1"}, {"SSH_AGENT_PID", "42"}};
  const std::string bourne =
      "SSH_AUTH_SOCK=/tmp/a b/agent.1; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=42; export SSH_AGENT_PID;\n";
  const std::string csh = "setenv SSH_AUTH_SOCK /tmp/a b/agent.1;\nsetenv SSH_AGENT_PID 42;\n";
  struct Case {
    std::string name;
    ShellSettings settings;
    bool bourne, csh;
    std::optional<std::string> shell;
    std::string want;
  } cases[] = {
      {"Bourne asked for under a C shell", two, true, false, "/bin/tcsh", bourne},
      {"C shell asked for under bash", two, false, true, "/bin/bash", csh},
      {"both, Bourne first", two, true, true, std::nullopt, bourne + csh},
      {"csh picks the C shell form", two, false, false, "/bin/csh", csh},
      {"tcsh too", two, false, false, "/usr/bin/tcsh", csh},
      {"a name that only holds csh does not", two, false, false, "/bin/cshell", bourne},
      {"bash", two, false, false, "/bin/bash", bourne},
      {"no SHELL", two, false, false, std::nullopt, bourne},
      {"nothing to set", {}, false, false, "/bin/csh", ""},
  };
  for (const Case& c : cases) {
    // SHELL is set even for cases that name a form, with a contrary shell, to show that the
    // explicit choice overrides it.
    testing::ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(ShellExports(c.settings, c.bourne, c.csh), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelvo::util
