/*
 * Tests planLaunch's argv rewriting and target choice against a table of cases, its refusal of
 * host and extender names that could reach a shell or be read as options, and its two error texts.
 * runTool's status texts are checked with real processes. hosts() puts every given target name
 * under one host, in list order, which is the order matchTarget walks.
 */
#include "zelvo-agent-ctl/launcher.h"

#include <gtest/gtest.h>

namespace zelvo::ctl {
namespace {

using Argv = std::vector<std::string>;

// Each target gets the single role "developers"; the host name is "host".
std::vector<targetHost> hosts(const std::vector<std::string>& names) {
  targetHost h{"host", {}};
  for (const auto& n : names) h.sshTargets.push_back({n, {"developers"}});
  return {h};
}

// Must equal the option text that planLaunch inserts, character for character.
const std::string kProxy = "ProxyCommand zelvo-nc -x \"$ZELVO_AGENT_PROXY\" %h %p";

struct PlanCase {
  const char* what;
  std::string tool;
  Argv args;
  std::vector<std::string> targets;
  // The test puts c.tool in front before comparing.
  Argv want;             // without the tool name
  std::string selected;  // empty: nothing selected
};

TEST(LauncherTest, PlansRewriteTheTargetAndAddOptions) {
  // In "first prefix in list order" no name equals "root@web:22:/f", so the prefix pass takes
  // "root@web" first. The remainder ":22:/f" leaves the argument as it was, with no port option.
  const PlanCase cases[] = {
      {"plain target unchanged", "ssh", {"root@web"}, {"root@web"}, {"root@web"}, "root@web"},
      {"port for ssh", "ssh", {"root@web:2222"}, {"root@web:2222"}, {"-p", "2222", "root@web"}, "root@web:2222"},
      {"port for scp with a path",
       "scp",
       {"root@web:2222:/etc/motd", "."},
       {"root@web:2222"},
       {"-P", "2222", "root@web:/etc/motd", "."},
       "root@web:2222"},
      {"port for sftp", "sftp", {"root@web:22"}, {"root@web:22"}, {"-P", "22", "root@web"}, "root@web:22"},
      {"extender with port",
       "ssh",
       {"u@ext1/db:2200"},
       {"u@ext1/db:2200"},
       {"-p", "2200", "-o", kProxy, "-o", "HostName ext1/db", "u@db"},
       "u@ext1/db:2200"},
      {"tool options stay in place",
       "ssh",
       {"-i", "key", "root@web", "uptime"},
       {"root@web"},
       {"-i", "key", "root@web", "uptime"},
       "root@web"},
      {"no target matches", "ssh", {"-l", "x", "me@elsewhere"}, {"root@web"}, {"-l", "x", "me@elsewhere"}, ""},
      {"exact match before a prefix",
       "ssh",
       {"root@web:22"},
       {"root@web", "root@web:22"},
       {"-p", "22", "root@web"},
       "root@web:22"},
      {"prefix only before a colon", "ssh", {"root@webserver"}, {"root@web"}, {"root@webserver"}, ""},
      {"first prefix in list order",
       "scp",
       {"root@web:22:/f", "."},
       {"root@web", "root@web:22"},
       {"root@web:22:/f", "."},
       "root@web"},
      {"IPv6 bare for ssh", "ssh", {"root@[::1]:22"}, {"root@[::1]:22"}, {"-p", "22", "root@::1"}, "root@[::1]:22"},
      {"IPv6 bracketed for scp",
       "scp",
       {"root@[::1]:22:/f", "."},
       {"root@[::1]:22"},
       {"-P", "22", "root@[::1]:/f", "."},
       "root@[::1]:22"},
      {"user name split at the last @", "ssh", {"a@corp@web"}, {"a@corp@web"}, {"a@corp@web"}, "a@corp@web"},
  };
  // ASSERT_TRUE returns from the whole test, so one failing case hides the cases after it.
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = planLaunch(c.tool, c.args, hosts(c.targets));
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    Argv want = {c.tool};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(plan->argv, want);
    // value_or("") lets a plan without a target compare equal to an empty selected.
    EXPECT_EQ(plan->target.value_or(""), c.selected);
  }
}

TEST(LauncherTest, NamesThatCouldReachTheShellOrOptionsAreRefused) {
  // Each name is both the argument and the agent's only target, so it matches exactly and reaches
  // the checks: "root@ext/-web" passes "ext" but fails on "-web", and "root@web%h" fails at '%'.
  const std::pair<std::string, std::string> cases[] = {
      {"root@-oProxyCommand=touch_x", "invalid host name"},
      {"root@web;touch x", "invalid host name"},
      {"root@web$(id)", "invalid host name"},
      {"root@web%h", "invalid host name"},
      {"root@web`id`", "invalid host name"},
      {"root@we b", "invalid host name"},
      {"root@ext$(id)/web", "invalid extender name"},
      {"root@-ext/web", "invalid extender name"},
      {"root@ext%p/web", "invalid extender name"},
      {"root@ext/-web", "invalid host name"},
  };
  for (const auto& [target, why] : cases) {
    auto plan = planLaunch("ssh", {target}, hosts({target}));
    ASSERT_FALSE(plan.has_value()) << target;
    // Checked as a substring, since the message also quotes the target and the name.
    EXPECT_NE(plan.error().Message().find(why), std::string::npos) << plan.error().Message();
  }
}

TEST(LauncherTest, MissingTargetAndNameWithoutUser) {
  // No argument holds '@', so this fails before any target is matched.
  auto none = planLaunch("ssh", {"-v", "web"}, hosts({"root@web"}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "missing target");
  // The agent's target "web" names the host of the argument, but no user.
  auto userless = planLaunch("scp", {"web:/tmp/a@b", "."}, hosts({"web"}));
  ASSERT_FALSE(userless.has_value());
  EXPECT_EQ(userless.error().Message(), "target does not contain username");
}

TEST(LauncherTest, ToolStatusTexts) {
  // Needs "true" and "sh" on PATH.
  EXPECT_TRUE(runTool({"true"}).has_value());
  auto failed = runTool({"sh", "-c", "exit 255"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "exit status 255");
  // The shell kills itself, so the status is the signal and not an exit code.
  auto killed = runTool({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().Message(), "signal: killed");
  auto missing = runTool({"no-such-tool-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zelvo::ctl
