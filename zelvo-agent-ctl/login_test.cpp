// Password and multi-factor prompts on a pseudo-terminal: what is typed
// unechoed never reaches the screen, and echo is back on however the
// program ends.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "lib/base/format.h"
#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;

// Type byte 134, the instruction and prompt as SSH strings, then 1 when the answer may be echoed.
Bytes ChallengeReply(const std::string& instruction, const std::string& prompt, bool echo) {
  Bytes b{134};
  secsh::EncodeData(b, instruction);
  secsh::EncodeData(b, prompt);
  b.push_back(echo ? 1 : 0);
  return b;
}

class LoginTest : public ::testing::Test {
 protected:
  void Serve(ScriptedAgent::Handler handler) {
    agent_.reset();  // the old one removes the socket path when it goes
    // The program finds this path through SSH_AUTH_SOCK in Login.
    agent_ = std::make_unique<ScriptedAgent>(dir_.Path() + "/agent.sock", std::move(handler));
  }
  PtyRun Login(const std::vector<std::string>& args, const PtyScript& script) {
    std::vector<std::string> argv = {CtlBinary(), "login"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Uses RunOnPty's default limit of 20 seconds.
    return RunOnPty(argv, {{"SSH_AUTH_SOCK", dir_.Path() + "/agent.sock"}}, script);
  }
  ::zelvo::testing::TempDir dir_;
  std::unique_ptr<ScriptedAgent> agent_;
};

TEST_F(LoginTest, PasswordIsTrimmedAndNeverShown) {
  // Every request gets the same fixed five-byte body.
  Serve([](const Bytes&) { return Bytes{6, 0, 0, 0, 0}; });
  PtyRun run = Login({"alice"}, {{"alice's password: ", "  s3cret-pw \n"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
  // Only the prompt and a line end appear: none of the typed keys, the newline included, is
  // echoed.
  EXPECT_EQ(run.screen, "alice's password: \r\n");
  EXPECT_TRUE(run.echo_after);
  // The spaces around the password are gone from what reaches the agent.
  EXPECT_EQ(agent_->Requests(), std::vector<Bytes>{Request(126, {"alice", "s3cret-pw"})});
}

TEST_F(LoginTest, DefaultUserIsTheLoginName) {
  Serve([](const Bytes&) { return Bytes{6, 0, 0, 0, 0}; });
  // The child runs under the test's uid, so this is the name the program should pick.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
  // An empty line still sends a login with an empty password.
  PtyRun run = Login({}, {{name + "'s password: ", "\n"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_EQ(agent_->Requests(), std::vector<Bytes>{Request(126, {name, ""})});
}

TEST_F(LoginTest, TwoChallengesHiddenAndShown) {
  int step = 0;
  Serve([&](const Bytes&) {
    switch (step++) {
      case 0:
        return ChallengeReply("Enter the code from your app", "Code", false);
      case 1:
        return ChallengeReply("", "Favourite colour", true);
      default:
        return Bytes{6, 0, 0, 0, 0};
    }
  });
  PtyRun run = Login({"carol"}, {{"password: ", "pw\n"}, {"Code: ", " 123456 \n"}, {"colour: ", " blue \n"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  // The hidden code leaves only its prompt line, while the echoed answer shows as typed, spaces
  // included.
  EXPECT_EQ(run.screen, "carol's password: \r\nEnter the code from your app\r\nCode: \r\nFavourite colour:  blue \r\n");
  EXPECT_TRUE(run.echo_after);
  EXPECT_EQ(agent_->Requests(),
            (std::vector<Bytes>{Request(126, {"carol", "pw"}), Request(135, {"123456"}), Request(135, {"blue"})}));
}

TEST_F(LoginTest, RefusedLoginShowsTheAgentsText) {
  int step = 0;
  Serve([&](const Bytes&) {
    // The first reply is a hidden PIN challenge and every later one is a failure carrying text.
    if (step++ == 0) return ChallengeReply("", "PIN", false);
    return Failure("Invalid code");
  });
  PtyRun run = Login({"bob"}, {{"password: ", "pw\n"}, {"PIN: ", "0000\n"}});
  // The agent's text is printed and the program exits with 1.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.screen.find("PIN: \r\nInvalid code\r\n"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("0000"), std::string::npos);
}

TEST_F(LoginTest, InterruptAtAHiddenPromptRestoresEcho) {
  Serve([](const Bytes&) { return ChallengeReply("", "Code", false); });
  for (const bool at_challenge : {false, true}) {
    // \x03 is typed into the terminal, which turns it into SIGINT while signal keys are on; either
    // the password or the challenge answer is cut off by it.
    PtyScript script = {{"password: ", at_challenge ? "pw\n" : "sec\x03"}};
    if (at_challenge) script.push_back({"Code: ", "12\x03"});
    PtyRun run = Login({"bob"}, script);
    EXPECT_EQ(run.signal, SIGINT) << run.screen;
    EXPECT_TRUE(run.echo_after) << at_challenge;
    EXPECT_EQ(run.screen.find("sec"), std::string::npos);
  }
}

// Every signal whose default action ends the process, sent from outside
// while echo is off: the terminal gets its echo back and the program ends
// by that signal. (SIGPIPE is not among them: the program ignores it, so
// that a write to a closed agent socket is an error.)
TEST_F(LoginTest, EndingSignalsAtAHiddenPromptRestoreEcho) {
  // Every answer is a hidden "Code" challenge, so the second step always finds its prompt.
  Serve([](const Bytes&) { return ChallengeReply("", "Code", false); });
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
                        SIGIO, SIGSYS, SIGRTMIN, SIGRTMAX}) {
    for (const bool at_challenge : {false, true}) {
      SCOPED_TRACE(Format("%s at %s", strsignal(sig), at_challenge ? "the challenge" : "the password"));
      // At the password step the signal follows "sec" with no newline, so echo is still off; at
      // the challenge the password is submitted and the signal follows "12".
      PtyScript script = {{"password: ", at_challenge ? "pw\n" : "sec", at_challenge ? 0 : sig}};
      if (at_challenge) script.push_back({"Code: ", "12", sig});
      PtyRun run = Login({"bob"}, script);
      EXPECT_EQ(run.signal, sig) << run.screen;
      EXPECT_TRUE(run.echo_after);
      EXPECT_EQ(run.screen.find("sec"), std::string::npos);
    }
  }
}

TEST_F(LoginTest, EndOfInputAtAnEchoedChallenge) {
  Serve([](const Bytes&) { return ChallengeReply("", "Colour", true); });
  // \x04 at the start of an empty line is end of input on the terminal.
  PtyRun run = Login({"carol"}, {{"password: ", "pw\n"}, {"Colour: ", "\x04"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.screen.find("Failed to read user response\r\n"), std::string::npos) << run.screen;
}

// An interactive bash in a tmux server of the test's own, which the test
// types into and reads the screen of.
class TmuxShell {
 public:
  // The command starts bash with only the given variables through env -i, in a detached 150 by 40
  // session.
  TmuxShell(const std::string& dir, const std::map<std::string, std::string>& env) : socket_(dir + "/tmux.sock") {
    std::string command = "env -i";
    for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
    command += " bash --norc --noprofile -i";
    // started_ is true only when tmux exits with 0.
    started_ = tmux({"new-session", "-d", "-x", "150", "-y", "40", command}).exit_code == 0;
  }
  ~TmuxShell() {
    if (started_) tmux({"kill-server"});
  }
  bool Started() const { return started_; }
  // -l sends the text literally, while Key sends names such as "Enter" or "C-z".
  void Type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  void Key(const std::string& key) { tmux({"send-keys", key}); }
  // The whole screen with its scrollback (trailing blanks of a line cut).
  std::string Screen() { return tmux({"capture-pane", "-p", "-S", "-"}).out; }
  // Waits until `text` is on the screen `count` times.
  bool WaitFor(const std::string& text, size_t count = 1) {
    // Up to 100 tries 100 ms apart, so a little over 10 seconds in all.
    for (int i = 0; i < 100; ++i) {
      const std::string screen = Screen();
      size_t n = 0;
      // The search restarts one character past each match, so overlapping matches count too.
      for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  RunResult tmux(std::vector<std::string> args) {
    // A private socket keeps this server apart from any other tmux server; "-f /dev/null" skips
    // configuration files.
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return RunTool(args, {}, "", std::chrono::seconds(10));
  }
  std::string socket_;
  bool started_ = false;
};

TEST_F(LoginTest, StoppedAndContinuedPromptKeepsThePasswordHidden) {
  for (const char* tool : {"tmux", "bash", "stty"}) {
    // Skips the test rather than failing it when a tool is missing.
    if (!::zelvo::testing::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  Serve([](const Bytes&) { return Bytes{6, 0, 0, 0, 0}; });
  const char* path = std::getenv("PATH");
  TmuxShell shell(dir_.Path(), {{"PATH", path ? path : "/usr/bin:/bin"},
                                {"HOME", dir_.Path()},
                                {"TERM", "xterm"},
                                {"PS1", "shell> "},
                                {"SSH_AUTH_SOCK", dir_.Path() + "/agent.sock"}});
  ASSERT_TRUE(shell.Started());
  ASSERT_TRUE(shell.WaitFor("shell>")) << shell.Screen();
  shell.Type(CtlBinary() + " login alice");
  shell.Key("Enter");
  ASSERT_TRUE(shell.WaitFor("alice's password:")) << shell.Screen();
  shell.Type("half-");
  // Ctrl-Z stops the program in the middle of the hidden prompt.
  shell.Key("C-z");
  ASSERT_TRUE(shell.WaitFor("Stopped")) << shell.Screen();
  // Counts 2 because the first prompt is still in the scrollback; the second shows bash has the
  // terminal again.
  ASSERT_TRUE(shell.WaitFor("shell>", 2)) << shell.Screen();
  shell.Type("fg");
  shell.Key("Enter");
  // After fg the program shows its prompt a second time.
  EXPECT_TRUE(shell.WaitFor("alice's password:", 2)) << "prompt shown again";
  shell.Type("s3cret-pw");
  shell.Key("Enter");
  ASSERT_TRUE(shell.WaitFor("shell>", 3)) << shell.Screen();
  // Prints the last exit status, then splits the stty output into words and keeps only "echo" or
  // "-echo", prefixed with "mode:".
  shell.Type("echo \"status:$?\"; stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo | sed 's/^/mode:/'");
  shell.Key("Enter");
  ASSERT_TRUE(shell.WaitFor("shell>", 4)) << shell.Screen();
  const std::string screen = shell.Screen();
  EXPECT_EQ(screen.find("half"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
  // The login ended with status 0 and echo was left on.
  EXPECT_NE(screen.find("\nstatus:0\nmode:echo\n"), std::string::npos) << screen;
  // What was typed before the stop is dropped with the stop; the password is
  // the one typed after it.
  EXPECT_EQ(agent_->Requests(), std::vector<Bytes>{Request(126, {"alice", "s3cret-pw"})});
}

}  // namespace
}  // namespace zelvo::ctl::testing
