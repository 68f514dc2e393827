// The program itself against a scripted agent: exact texts, streams and exit
// statuses of start-up and of every command that needs no server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "lib/base/format.h"
#include "lib/utils/posix/unix-socket.h"
#include "lib/version/version.h"
#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

using ::zelvo::testing::RunResult;

// Usage is split across the streams: the command list goes to stdout, and everything from any
// error line through the option list goes to stderr.
const std::string kUsageOut =
    "usage: zelvo-agent-ctl [OPTION]... command [ARGS]\n"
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
    "Possible options are:\n";
// Tests expect this to follow any leading error text on stderr, so the options are always the last
// thing printed there.
const std::string kUsageErr =
    "  -c\tOutput env variables in C-shell format\n"
    "  -s\tOutput env variables in Bourne shell format\n"
    "  -v\tOutput version information and exit\n";

// Each test gets a fresh temporary directory, and at most one scripted agent listens in it at a
// time.
class CtlTest : public ::testing::Test {
 protected:
  // Starts the scripted agent; the handler answers every request.
  void Serve(ScriptedAgent::Handler handler) {
    agent_.reset();  // the old one removes the socket path when it goes
    // Run defaults to this same path, so a test that calls Serve needs no environment of its own.
    agent_ = std::make_unique<ScriptedAgent>(dir_.Path() + "/agent.sock", std::move(handler));
  }
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& input = "") {
    // An explicit entry wins even when it is empty, which is how tests simulate an unset socket.
    if (!env.contains("SSH_AUTH_SOCK")) env["SSH_AUTH_SOCK"] = dir_.Path() + "/agent.sock";
    return RunCtl(args, env, input);
  }
  // When no agent was started this yields an empty list, so "no request sent" checks still work.
  std::vector<Bytes> Requests() const { return agent_ ? agent_->Requests() : std::vector<Bytes>{}; }

  ::zelvo::testing::TempDir dir_;
  std::unique_ptr<ScriptedAgent> agent_;
};

// Passing -v ahead of the command makes the program print the version text and exit 0. The empty
// SSH_AUTH_SOCK shows that this path never looks for an agent.
TEST_F(CtlTest, VersionWinsAndNeedsNoAgent) {
  RunResult r = Run({"-v", "status"}, {{"SSH_AUTH_SOCK", ""}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, version::VersionText("Zelvo Agent Ctl"));
  EXPECT_EQ(r.err, "");
}

// Each case pairs arguments with an exit status and the text that comes before the option list on
// stderr. Flag errors and help exit 2, while a missing command exits 1. Both streams always carry
// the usage text.
TEST_F(CtlTest, UsageForOptionErrorsHelpAndMissingCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first;
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"---v"}, 2, "bad flag syntax: ---v\n"},
      {{"-h"}, 2, ""},
      {{"-help"}, 2, ""},
      {{}, 1, ""},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    // The argument count is the only label that tells the cases apart in a failure message.
    EXPECT_EQ(r.exit_code, c.status) << c.args.size();
    EXPECT_EQ(r.out, kUsageOut);
    EXPECT_EQ(r.err, c.err_first + kUsageErr);
  }
  // The usage line names the program by the last part of its path.
  RunResult bare = RunCtl({}, {{"SSH_AUTH_SOCK", ""}});
  // RunCtl is called without the fixture's defaults, so only the program's own naming of itself is
  // checked here.
  EXPECT_TRUE(bare.out.starts_with("usage: zelvo-agent-ctl [OPTION]"));
}

// Output depends on -s and -c and on SHELL. A SHELL ending in csh (csh, /bin/tcsh) picks the
// setenv form, while sh, bash and an empty SHELL pick the Bourne form. With both flags the Bourne
// block comes first, then the C-shell block.
TEST_F(CtlTest, SetenvForms) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  };
  const std::map<std::string, std::string> both = {{"ZELVO_AUTH_SOCK", "/s"}, {"ZELVO_AGENT_PID", "42"}};
  // std::map::insert keeps entries already in extra, so on a duplicate key the case's own value
  // stands over the shared pair.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(both.begin(), both.end());
    return extra;
  };
  // An empty ZELVO_AGENT_PID drops that variable's line, and with both values empty the program
  // prints nothing yet still exits 0. An extra word after setenv is ignored.
  const Case cases[] = {
      {{"-s", "-c", "setenv"},
       with({}),
       "SSH_AUTH_SOCK=/s; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=42; export SSH_AGENT_PID;\n"
       "setenv SSH_AUTH_SOCK /s;\nsetenv SSH_AGENT_PID 42;\n"},
      {{"setenv"},
       {{"ZELVO_AUTH_SOCK", "/s"}, {"ZELVO_AGENT_PID", ""}, {"SHELL", "/bin/bash"}},
       "SSH_AUTH_SOCK=/s; export SSH_AUTH_SOCK;\n"},
      {{"setenv", "ignored"}, with({{"SHELL", "/bin/tcsh"}}), "setenv SSH_AUTH_SOCK /s;\nsetenv SSH_AGENT_PID 42;\n"},
      {{"setenv"}, with({{"SHELL", "csh"}}), "setenv SSH_AUTH_SOCK /s;\nsetenv SSH_AGENT_PID 42;\n"},
      {{"setenv"},
       with({{"SHELL", "sh"}}),
       "SSH_AUTH_SOCK=/s; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=42; export SSH_AGENT_PID;\n"},
      {{"setenv"},
       with({{"SHELL", ""}}),
       "SSH_AUTH_SOCK=/s; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=42; export SSH_AGENT_PID;\n"},
      {{"-c", "setenv"}, {{"ZELVO_AUTH_SOCK", ""}, {"ZELVO_AGENT_PID", ""}}, ""},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    // Every case blanks the socket, which shows setenv reads only the environment and never dials.
    env["SSH_AUTH_SOCK"] = "";  // no agent needed
    RunResult r = Run(c.args, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

// An empty SSH_AUTH_SOCK is reported as unset, with exit status 1.
TEST_F(CtlTest, MissingSocketAndFailedConnection) {
  RunResult unset = Run({"status"}, {{"SSH_AUTH_SOCK", ""}});
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.err, "SSH_AUTH_SOCK not set\n");
  // With nothing listening even an unknown word reports the connection.
  const std::string sock = dir_.Path() + "/none.sock";
  // An unknown word still gets the connection error, not usage. So the dial happens before the
  // command is looked at.
  RunResult refused = Run({"frobnicate"}, {{"SSH_AUTH_SOCK", sock}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Failed to connect to SSH agent: dial unix " + sock +
                             ": connect: no such file or directory\n"
                             "Please check that Zelvo SSH Agent is listening at\n  SSH_AUTH_SOCK=" +
                             sock + "\n");
}

// A socket whose listen queue is full and never accepts holds the dial only
// up to its limit: the program then reports the time-out as it reports a
// refused connection.
TEST_F(CtlTest, DialOfAListenerThatNeverAcceptsEnds) {
  using namespace std::chrono_literals;
  // A listen backlog of 0 lets the kernel queue only a few connections. Dialling with a zero
  // time-out until one fails, capped at 64 tries, fills the queue so the program's own dial can
  // never complete.
  const std::string sock = dir_.Path() + "/stuck.sock";
  auto listener = posix::ListenUnix(sock);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(*listener, 0), 0);
  std::vector<int> queued;
  while (queued.size() < 64) {
    auto fd = posix::DialUnix(sock, 0ms);
    if (!fd) break;
    queued.push_back(*fd);
  }
  // The measured wall time brackets the program's dial limit. Finishing in 10s to 20s shows the
  // dial neither returns early nor hangs.
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Run({"status"}, {{"SSH_AUTH_SOCK", sock}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to connect to SSH agent: dial unix " + sock +
                       ": connect: i/o timeout\n"
                       "Please check that Zelvo SSH Agent is listening at\n  SSH_AUTH_SOCK=" +
                       sock + "\n");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  // The queued client ends and the listener are closed only after the run, so the queue stays full
  // throughout.
  for (int fd : queued) ::close(fd);
  ::close(*listener);
}

// The agent would fail every request, but none may be sent: unknown commands and sub-commands are
// rejected locally with exit 1. "LIST" shows that sub-command words are matched case-sensitively.
TEST_F(CtlTest, UnknownCommandAndSubCommand) {
  Serve([](const Bytes&) { return Failure(); });
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"frobnicate"}, {"role", "frob"}, {"target", "LIST"}, {"aws-role", "x"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kUsageOut);
    EXPECT_EQ(r.err, "Unknown command\n" + kUsageErr);
  }
  EXPECT_TRUE(Requests().empty());
}

// Fields are handed to StatusReply in this order: server URL, server version, agent version, login
// state, user, target, role, AWS role, then a path. Only the first seven can appear, and an empty
// field drops its line. A role with a blank is shown quoted, and the user goes in front of the
// login state.
TEST_F(CtlTest, StatusBlocks) {
  struct Case {
    std::vector<std::string> fields;
    std::string out;
  };
  const Case cases[] = {
      {{"https://z.example", "3.7.1", "12.1", "logged in", "alice", "root@web", "dev ops", "aws|x", "/c.json"},
       "Zelvo SSH Agent Status\n"
       "  Agent Version   \t12.1\n"
       "  Zelvo Server    \thttps://z.example\n"
       "  Server Version  \t3.7.1\n"
       "  Login status    \talice logged in\n"
       "  Target          \troot@web\n"
       "  Role            \t\"dev ops\"\n"},
      {{"https://z.example", "", "", "not logged in", "", "", "", ""},
       "Zelvo SSH Agent Status\n"
       "  Zelvo Server    \thttps://z.example\n"
       "  Login status    \tnot logged in\n"},
      {{"", "", "12.1", "", "", "", "", "", ""},
       "Zelvo SSH Agent Status\n  Agent Version   \t12.1\n  No trusted Zelvo servers\n"},
  };
  for (const Case& c : cases) {
    Serve([&](const Bytes&) { return StatusReply(c.fields); });
    // A -v after the command is an argument, not the version flag, so status still runs.
    RunResult r = Run({"status", "-v"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Status sends exactly one single-byte request.
    EXPECT_EQ(Requests(), std::vector<Bytes>{Bytes{142}});
  }
}

// On any failure, stdout holds only the header, exit status is 1, and stderr holds the error, a
// blank line, then the socket hint.
TEST_F(CtlTest, StatusFailures) {
  const std::string sock = dir_.Path() + "/agent.sock";
  const std::string hint = "Please check that Zelvo SSH Agent is listening at\n  SSH_AUTH_SOCK=" + sock + "\n";
  const std::pair<Bytes, std::string> cases[] = {
      {StatusReply({"a", "b", "c", "d", "e", "f", "g"}), "EOF"},
      {Failure(), "Unknown status"},
      {Failure("agent says no"), "agent says no"},
      {Bytes{6, 0, 0, 0, 0}, "Failed to get status: unknown message 6"},
      {Bytes{}, "EOF"},
      {Bytes(10241, 143), "Message too long"},
  };
  for (const auto& [reply, text] : cases) {
    Serve([&](const Bytes&) { return reply; });
    RunResult r = Run({"status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Zelvo SSH Agent Status\n");
    EXPECT_EQ(r.err, text + "\n\n" + hint);
  }
  // A body of exactly the buffer's size is read.
  Bytes full = StatusReply({"", "", "", "", "", "", "", ""});
  // Padding the reply with zeros to 10240 bytes still parses, which pins the limit at exactly
  // 10240.
  full.resize(10240, 0);
  Serve([&](const Bytes&) { return full; });
  EXPECT_EQ(Run({"status"}).exit_code, 0);
}

// Logout maps a plain success to "Logged out". A failure with no text becomes "Logout failed", and
// a failure with text is printed as that text. Any other reply type is reported by its number.
TEST_F(CtlTest, LogoutTexts) {
  const std::tuple<Bytes, int, std::string, std::string> cases[] = {
      {Success(), 0, "Logged out\n", ""},
      {Failure(), 1, "", "Logout failed\n"},
      {Failure("not logged in"), 1, "", "not logged in\n"},
      // The agent's text cannot start a line of its own; its final line end stays one.
      {Failure("refused\nLogged out"), 1, "", "refused\\x0aLogged out\n"},
      {Failure("refused\r\nLogged out\n"), 1, "", "refused\\x0d\\x0aLogged out\n\n"},
      {Bytes{14}, 1, "", "Logout failed: unexpected response from agent: 14\n"},
  };
  for (const auto& [reply, status, out, err] : cases) {
    Serve([&](const Bytes&) { return reply; });
    RunResult r = Run({"logout"});
    EXPECT_EQ(r.exit_code, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    // Every case sends the same single-byte request.
    EXPECT_EQ(Requests(), std::vector<Bytes>{Bytes{127}});
  }
}

// Login takes at most one user name. With two it prints usage, exits 1 and contacts no agent.
TEST_F(CtlTest, LoginWithTwoNamesPrintsUsage) {
  Serve([](const Bytes&) { return Success(); });
  RunResult r = Run({"login", "a", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kUsageOut);
  EXPECT_EQ(r.err, kUsageErr);
  EXPECT_TRUE(Requests().empty());
}

// A uid that the user database does not know leaves login no name to take.
TEST_F(CtlTest, LoginWithoutAKnownCurrentUserFails) {
  // Only root can switch to an arbitrary uid, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "running as a uid without a passwd entry needs root";
  Serve([](const Bytes&) { return Success(); });
  // The directory and socket are opened up so the unprivileged uid can still reach the agent; the
  // failure must come from the user lookup, not from permissions.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Path("agent.sock").c_str(), 0666), 0);
  const std::string uid = "54321";
  // The test relies on uid 54321 having no passwd entry and stops if it has one.
  ASSERT_EQ(::getpwuid(54321), nullptr);
  RunResult r =
      ::zelvo::testing::RunTool({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", CtlBinary(), "login"},
                                {{"SSH_AUTH_SOCK", dir_.Path("agent.sock")}}, "secret\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // This error line alone carries a date-and-time prefix in front of the message.
  EXPECT_THAT(r.err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                             "Failed to get current user: user: unknown userid 54321\n"));
  EXPECT_TRUE(Requests().empty());
}

// Piped stdin is not a terminal, so the password read fails after the prompt is already on stdout,
// and before anything is sent.
TEST_F(CtlTest, LoginWithoutATerminalFailsBeforeAnyRequest) {
  Serve([](const Bytes&) { return Success(); });
  RunResult r = Run({"login", "alice"}, {}, "secret\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "alice's password: \n");
  EXPECT_EQ(r.err, "Failed to read password: inappropriate ioctl for device\n");
  EXPECT_TRUE(Requests().empty());
}

// A bare "role" lists roles. The second row is the selected one, so it gets "* " and a bold green
// escape; the others are indented two spaces.
TEST_F(CtlTest, RoleListPagesAndMarksTheSelection) {
  std::vector<std::pair<std::string, bool>> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back({"role-" + std::to_string(i), i == 1});
  Serve([&](const Bytes& req) {
    // Requests carry a type byte followed by two big-endian 32-bit fields. The first advances by
    // 100 per page (0, then 100) and the second stays 100.
    const bool first = req == Bytes({136, 0, 0, 0, 0, 0, 0, 0, 100});
    // A full page of 100 triggers a second request, and the empty reply to it ends the listing.
    return first ? RoleRows(137, hundred) : RoleRows(137, {});
  });
  RunResult r = Run({"role"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string want = "Available roles:\n  role-0\n* \33[1;32mrole-1\33[0m\n";
  for (int i = 2; i < 100; ++i) want += "  role-" + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(Requests(), (std::vector<Bytes>{{136, 0, 0, 0, 0, 0, 0, 0, 100}, {136, 0, 0, 0, 100, 0, 0, 0, 100}}));

  // With 99 rows the first page is short, so one request suffices and the trailing "extra"
  // argument is ignored.
  hundred.pop_back();
  Serve([&](const Bytes&) { return RoleRows(137, hundred); });
  EXPECT_EQ(Run({"role", "list", "extra"}).exit_code, 0);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(CtlTest, ALaterPageThatFailsEndsTheListing) {
  std::vector<std::pair<std::string, bool>> rows;
  std::vector<std::pair<std::string, std::vector<TargetRow>>> hosts;
  std::string roles_out, targets_out = "Accessible targets and granting roles:\n";
  for (int i = 0; i < 100; ++i) {
    rows.push_back({"r" + std::to_string(i), false});
    hosts.push_back({"h" + std::to_string(i), {}});
    roles_out += "  r" + std::to_string(i) + "\n";
    targets_out += "\n  h" + std::to_string(i) + "\n";
  }
  // The first page is full, the second one fails.
  const auto pages = [&](const Bytes& req) {
    // A first-page request is recognised by its nine-byte length and a zero in the low byte of the
    // first field.
    const bool first = req.size() == 9 && req[4] == 0;
    if (!first) return Failure("page two failed");
    // Dispatch is on the request's type byte: targets get a host list, and each role kind gets
    // rows under its own reply type byte.
    if (req[0] == 139) return TargetsReply(hosts);
    return RoleRows(req[0] == 145 ? 146 : 137, rows);
  };
  const std::tuple<std::string, std::string, uint8_t> cases[] = {
      {"role", "Available roles:\n" + roles_out, 136},
      {"aws-role", "Available AWS roles:\n" + roles_out, 145},
      {"target", targets_out, 139},
  };
  // For each listing, the first page's rows are already printed when the second page fails. Exit
  // is then 1 and the agent's text goes to stderr.
  for (const auto& [command, out, type] : cases) {
    Serve(pages);
    RunResult r = Run({command});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, out) << command;
    EXPECT_EQ(r.err, "page two failed\n");
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Requests().back(), (Bytes{type, 0, 0, 0, 100, 0, 0, 0, 100})) << command;
  }
}

TEST_F(CtlTest, RoleAndAwsRoleRows) {
  Serve([](const Bytes& req) {
    if (req[0] == 145) return RoleRows(146, {{"aws-readonly|Read only", true}, {"a|b|c", false}, {"plain", false}});
    return RoleRows(137, {{"dev ops", true}, {"ops", false}, {"del \x7f", false}, {"del\x7f", false}});
  });
  RunResult roles = Run({"role", "list"});
  // DEL in a quoted name is \u007f; a name without a blank is shown with the
  // terminal controls escaped as bytes.
  EXPECT_EQ(roles.out, "Available roles:\n* \33[1;32m\"dev ops\"\33[0m\n  ops\n  \"del \\u007f\"\n  del\\x7f\n");
  RunResult aws = Run({"aws-role"});
  EXPECT_EQ(aws.exit_code, 0);
  EXPECT_EQ(aws.out, "Available AWS roles:\n* \33[1;32maws-readonly  \"Read only\"\33[0m\n  a  b\n  plain\n");
}

TEST_F(CtlTest, BrokenRoleRepliesAreInvalid) {
  // Each row is a 4-byte big-endian length, the name, then one flag byte. Two stray bytes stop the
  // next length field short.
  Bytes cut_in_length = RoleRows(137, {{"ops", false}});
  cut_in_length.insert(cut_in_length.end(), {0, 0});
  // Here the name is whole but the flag byte is missing.
  const Bytes cut_before_flag = Bytes{137, 0, 0, 0, 3, 'o', 'p', 's'};
  for (const Bytes& reply : {cut_in_length, cut_before_flag}) {
    Serve([&](const Bytes&) { return reply; });
    RunResult r = Run({"role"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Both cases print nothing to stdout, so parsing finishes before any output.
    EXPECT_EQ(r.err, "Operation failed: invalid response from agent\n");
  }
  // A name cut off inside its text ends the list.
  Serve([](const Bytes&) { return Bytes{137, 0, 0, 0, 1, 'a', 1, 0, 0, 0, 9, 'x'}; });
  RunResult r = Run({"role"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Available roles:\n* \33[1;32ma\33[0m\n");
}

TEST_F(CtlTest, SelectionCommands) {
  struct Case {
    std::vector<std::string> args;
    Bytes request;  // empty: none is sent
    Bytes reply;
    int status;
    std::string out, err;
  };
  // Role names have surrounding double quotes removed, while AWS role names have backquotes
  // removed; target names keep their quotes. Set needs exactly one argument. Unset sends an empty
  // name, ignores extra words and ignores the reply text. The printed name comes from the reply,
  // quoted when it holds a blank.
  const Case cases[] = {
      {{"role", "set", "\"dev ops\""},
       Request(138, {"dev ops"}),
       Success("dev ops"),
       0,
       "Selected role \"dev ops\"\n",
       ""},
      {{"role", "set", "dev ops"}, Request(138, {"dev ops"}), Success("dev ops"), 0, "Selected role \"dev ops\"\n", ""},
      {{"role", "set"}, {}, {}, 1, "", "Missing rolename\n"},
      {{"role", "set", "a", "b"}, {}, {}, 1, "", "Missing rolename\n"},
      {{"role", "unset", "x"}, Request(138, {""}), Success("whatever"), 0, "Cleared selected role\n", ""},
      {{"role", "set", "nope"}, Request(138, {"nope"}), Failure("Unknown role nope"), 1, "", "Unknown role nope\n"},
      {{"role", "set", "x"}, Request(138, {"x"}), Failure(), 1, "", "Operation failed: unknown error\n"},
      {{"role", "set", "x"},
       Request(138, {"x"}),
       Bytes{137},
       1,
       "",
       "Operation failed: unexpected response from agent: 137\n"},
      {{"aws-role", "set", "`aws-admin`"},
       Request(144, {"aws-admin"}),
       Success("aws-admin|Administrator"),
       0,
       "Selected AWS role 'aws-admin|Administrator'\n",
       ""},
      {{"aws-role", "set"}, {}, {}, 1, "", "Missing rolename\n"},
      {{"aws-role", "unset"}, Request(144, {""}), Success(), 0, "Cleared selected AWS role\n", ""},
      {{"target", "set", "\"root@web\""}, Request(141, {"\"root@web\""}), Bytes{6}, 0, "Selected target ''\n", ""},
      {{"target", "set", "root@web"},
       Request(141, {"root@web"}),
       Success("root@web"),
       0,
       "Selected target 'root@web'\n",
       ""},
      {{"target", "set"}, {}, {}, 1, "", "Missing target\n"},
      {{"target", "unset"}, Request(141, {""}), Success(), 0, "Cleared selected target\n", ""},
  };
  for (const Case& c : cases) {
    Serve([&](const Bytes&) { return c.reply; });
    RunResult r = Run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Cases rejected before sending expect no request at all.
    EXPECT_EQ(Requests(), c.request.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.request});
  }
}

// Each host is a blank line plus an indented name. Target rows follow, with the name padded to 32
// columns, "root@web" plus 24 spaces, then a tab and the granting roles joined by ", ". The
// selected row starts with "*" and wraps its padded name in the highlight escape.
TEST_F(CtlTest, TargetListing) {
  Serve([](const Bytes&) {
    return TargetsReply(
        {{"web", {{"root@web", false, {"developers", "dev ops"}}, {"app@web:2222", true, {}}}}, {"empty", {}}});
  });
  RunResult r = Run({"target"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Accessible targets and granting roles:\n"
            "\n  web\n"
            "      root@web                        \tdevelopers, \"dev ops\"\n"
            "*     \33[1;32mapp@web:2222                    \33[0m\t\n"
            "\n  empty\n");
  // Because the reply is short of 100 hosts, one request is enough.
  EXPECT_EQ(Requests(), std::vector<Bytes>{Bytes({139, 0, 0, 0, 0, 0, 0, 0, 100})});
}

TEST_F(CtlTest, TargetListingStopsOnARepeatedPage) {
  std::vector<std::pair<std::string, std::vector<TargetRow>>> hosts;
  for (int i = 0; i < 100; ++i) hosts.push_back({"h" + std::to_string(i), {}});
  // A server that ignores the offset answers the same full page for ever.
  Serve([&](const Bytes&) { return TargetsReply(hosts); });
  // The second, identical page ends the listing without being printed. With two lines per host,
  // that gives the header plus 100 × 2 = 201 line ends.
  RunResult r = Run({"target", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 200);
}

// Names that would break a record over two lines, shift its columns or hide
// what it holds: each record is still one line, every such character is
// shown escaped, and letters of other scripts stay as they are.
TEST_F(CtlTest, EveryRecordStaysOneLine) {
  // Line feed, tab, zero-width space, right-to-left override, tag letter A,
  // then é and 日本.
  const std::string name = "x\nTarget\tprod\u200B\u202E\U000E0041-\u00E9\u65E5\u672C";
  // Outside quotes, control bytes and invisible or direction-changing characters are written byte
  // by byte as \xNN, while letters of other scripts pass through.
  const std::string shown =
      "x\\x0aTarget\\x09prod\\xe2\\x80\\x8b\\xe2\\x80\\xae\\xf3\\xa0\\x81\\x81-\u00E9\u65E5\u672C";
  const std::string quoted = "\"x\\nTarget\\tprod\\u200b\\u202e\\U000e0041-\u00E9\u65E5\u672C q\"";
  Serve([&](const Bytes& req) {
    switch (req[0]) {
      case 142:
        // The last two fields never reach the status output, so the extra "/c.json" stays out of
        // the expected text.
        return StatusReply({name, name, name, name, name, name, name, name, "/c.json"});
      case 136:
        return RoleRows(137, {{name, true}, {name + " q", false}});
      case 145:
        return RoleRows(146, {{name + "|" + name, false}});
      default:
        return TargetsReply({{name, {{name, true, {name, name + " q"}}, {"v@h", false, {}}}}});
    }
  });
  const std::pair<std::string, std::string> cases[] = {
      {"status",
       "Zelvo SSH Agent Status\n"
       "  Agent Version   \t" +
           shown +
           "\n"
           "  Zelvo Server    \t" +
           shown +
           "\n"
           "  Server Version  \t" +
           shown +
           "\n"
           "  Login status    \t" +
           shown + " " + shown +
           "\n"
           "  Target          \t" +
           shown +
           "\n"
           "  Role            \t" +
           shown + "\n"},
      {"role", "Available roles:\n* \33[1;32m" + shown + "\33[0m\n  " + quoted + "\n"},
      {"aws-role", "Available AWS roles:\n  " + shown + "  " + shown + "\n"},
      {"target", "Accessible targets and granting roles:\n\n  " + shown + "\n*     \33[1;32m" + shown + "\33[0m\t" +
                     shown + ", " + quoted + "\n      v@h" + std::string(29, ' ') + "\t\n"},
  };
  for (const auto& [command, out] : cases) {
    RunResult r = Run({command});
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    EXPECT_EQ(r.out, out) << command;
  }
}

// An agent that always answers a full page: the listing ends when a page
// comes again or after the page cap, for roles and AWS roles as for
// targets. Past the cap the agent fails, so that a listing without one ends
// too, with status 1.
TEST_F(CtlTest, RoleListingsEndAgainstEndlessFullPages) {
  // When every page is new, listing stops after exactly 1000 requests and 100 × 1000 rows. When
  // the same page repeats, it stops after 2 requests and prints 100 rows.
  constexpr size_t kCap = 1000;
  for (const auto& [command, type] : {std::pair<std::string, uint8_t>{"role", 137}, {"aws-role", 146}}) {
    for (const bool same : {true, false}) {
      SCOPED_TRACE(command + (same ? " same page" : " new pages"));
      std::atomic<size_t> served{0};
      Serve([&, type = type](const Bytes&) {
        const size_t n = served++;
        // Any request past the cap plus ten gets a failure, so exit status 1 would expose a
        // listing that has no cap.
        if (n > kCap + 10) return Failure("no end");
        std::vector<std::pair<std::string, bool>> rows;
        // Using the page counter in each name makes every page differ; a fixed 0 repeats the first
        // page.
        for (int i = 0; i < 100; ++i) rows.push_back({Format("r%d-%d", same ? 0 : n, i), false});
        return RoleRows(type, rows);
      });
      RunResult r = Run({command});
      // The stderr text is cut to 200 characters so a runaway listing cannot flood the failure
      // message.
      EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 200);
      EXPECT_EQ(Requests().size(), same ? 2u : kCap);
      EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), 1 + (same ? 100 : 100 * kCap));
    }
  }
}

// Dropping three bytes cuts the last record. Unlike the cut role name above, a truncated target
// reply is rejected as a whole, with nothing printed.
TEST_F(CtlTest, TruncatedTargetsReplyIsInvalid) {
  Bytes reply = TargetsReply({{"web", {{"root@web", false, {"developers"}}}}});
  reply.resize(reply.size() - 3);
  Serve([&](const Bytes&) { return reply; });
  RunResult r = Run({"target"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Operation failed: invalid response from agent\n");
}

}  // namespace
}  // namespace zelvo::ctl::testing
