// Password and multi-factor prompts on a pseudo-terminal: what is typed
// unechoed never reaches the screen, and echo is back on however the
// program ends.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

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
    agent_ = std::make_unique<ScriptedAgent>(dir_.Path() + "/agent.sock", std::move(handler));
  }
  PtyRun Login(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& script) {
    std::vector<std::string> argv = {CtlBinary(), "login"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunOnPty(argv, {{"SSH_AUTH_SOCK", dir_.Path() + "/agent.sock"}}, script);
  }
  ::zelvo::testing::TempDir dir_;
  std::unique_ptr<ScriptedAgent> agent_;
};

TEST_F(LoginTest, PasswordIsTrimmedAndNeverShown) {
  Serve([](const Bytes&) { return Bytes{6, 0, 0, 0, 0}; });
  PtyRun run = Login({"alice"}, {{"alice's password: ", "  s3cret-pw \n"}});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen, "alice's password: \r\n");
  EXPECT_TRUE(run.echo_after);
  EXPECT_EQ(agent_->Requests(), std::vector<Bytes>{Request(126, {"alice", "s3cret-pw"})});
}

TEST_F(LoginTest, DefaultUserIsTheLoginName) {
  Serve([](const Bytes&) { return Bytes{6, 0, 0, 0, 0}; });
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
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
  EXPECT_EQ(run.screen, "carol's password: \r\nEnter the code from your app\r\nCode: \r\nFavourite colour:  blue \r\n");
  EXPECT_TRUE(run.echo_after);
  EXPECT_EQ(agent_->Requests(),
            (std::vector<Bytes>{Request(126, {"carol", "pw"}), Request(135, {"123456"}), Request(135, {"blue"})}));
}

TEST_F(LoginTest, RefusedLoginShowsTheAgentsText) {
  int step = 0;
  Serve([&](const Bytes&) {
    if (step++ == 0) return ChallengeReply("", "PIN", false);
    return Failure("Invalid code");
  });
  PtyRun run = Login({"bob"}, {{"password: ", "pw\n"}, {"PIN: ", "0000\n"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.screen.find("PIN: \r\nInvalid code\r\n"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("0000"), std::string::npos);
}

TEST_F(LoginTest, InterruptAtAHiddenPromptRestoresEcho) {
  Serve([](const Bytes&) { return ChallengeReply("", "Code", false); });
  for (const bool at_challenge : {false, true}) {
    std::vector<std::pair<std::string, std::string>> script = {{"password: ", at_challenge ? "pw\n" : "sec\x03"}};
    if (at_challenge) script.push_back({"Code: ", "12\x03"});
    PtyRun run = Login({"bob"}, script);
    EXPECT_EQ(run.signal, SIGINT) << run.screen;
    EXPECT_TRUE(run.echo_after) << at_challenge;
    EXPECT_EQ(run.screen.find("sec"), std::string::npos);
  }
}

TEST_F(LoginTest, EndOfInputAtAnEchoedChallenge) {
  Serve([](const Bytes&) { return ChallengeReply("", "Colour", true); });
  PtyRun run = Login({"carol"}, {{"password: ", "pw\n"}, {"Colour: ", "\x04"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.screen.find("Failed to read user response\r\n"), std::string::npos) << run.screen;
}

}  // namespace
}  // namespace zelvo::ctl::testing
