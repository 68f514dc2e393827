// A hostile agent whose every text carries terminal controls, against the
// program on a pseudo-terminal: what reaches the terminal is checked byte by
// byte for every command that prints a text of the agent or the server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "zelvo-agent-ctl/ctl_testutil.h"

namespace zelvo::ctl::testing {
namespace {

using ::zelvo::testing::WriteFile;

// Clipboard write (OSC 52), window title, a planted link (OSC 8), clear
// screen and cursor moves (CSI), BEL, backspace, carriage return, DEL, a raw
// C1 byte and C1 CSI as UTF-8, bidirectional overrides and isolates, and the
// line and paragraph separators.
const std::string kHostile =
    "n\x1b]52;c;cGFzdGU=\x07"
    "a\x1b]0;title\x1b\\"
    "m\x1b]8;;https://evil.example\x1b\\link\x1b]8;;\x1b\\"
    "e\x1b[2J\x1b[1;1H\x1b[K\b\r\x7f\x9b"
    "31m\xc2\x9b"
    "1m\xe2\x80\xae\xe2\x80\xab\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xa8\xe2\x80\xa9!";

// The agent answers every request with success and hostile texts, or, when
// `refuse` is set, with a failure whose message is hostile.
Bytes hostileReply(const Bytes& req, bool refuse, const std::string& config) {
  if (refuse) return Failure(kHostile);
  switch (req[0]) {
    case agent::SSH2_AGENTC_STATUS_REQUEST:
      return StatusReply({kHostile, kHostile, kHostile, kHostile, kHostile, kHostile, kHostile, kHostile, config});
    case agent::SSH2_AGENTC_LOGIN: {
      Bytes b{agent::SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST};
      secsh::EncodeData(b, kHostile);
      secsh::EncodeData(b, kHostile);
      b.push_back(0);
      return b;
    }
    case agent::SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
    case agent::SSH2_AGENTC_RELOAD_REQUEST:
      return Failure(kHostile);
    case agent::SSH2_AGENTC_ROLES_REQUEST:
      return RoleRows(agent::SSH2_AGENTC_ROLES_RESPONSE, {{kHostile, true}, {kHostile + " quoted", false}});
    case agent::SSH2_AGENTC_AWS_ROLES_REQUEST:
      return RoleRows(agent::SSH2_AGENTC_AWS_ROLES_RESPONSE,
                      {{kHostile + "|" + kHostile, false}, {kHostile + " a|b " + kHostile, true}});
    case agent::SSH2_AGENTC_TARGETS_REQUEST:
      return TargetsReply({{kHostile, {{"u@" + kHostile, true, {kHostile}}, {"v@h", false, {kHostile + " q"}}}}});
    default:
      return Success(kHostile);
  }
}

// Why `screen` is not safe for a terminal, or empty: the program's own
// colour sequences and the line ends of the terminal aside, no code point may
// be a control, DEL, C1, a bidirectional control or a line or paragraph
// separator, and every byte must be valid UTF-8.
std::string unsafeIn(std::string screen) {
  for (const std::string& own : {std::string("\x1b[1;32m"), std::string("\x1b[0m"), std::string("\r\n")}) {
    for (size_t at; (at = screen.find(own)) != std::string::npos;) screen.replace(at, own.size(), "\n");
  }
  for (size_t i = 0; i < screen.size();) {
    const Utf8Rune r = DecodeUtf8(screen, i);
    if (r.len == 0) return Format("byte %#x at %d is not UTF-8", static_cast<unsigned char>(screen[i]), i);
    const char32_t c = r.cp;
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c < 0xA0);
    const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
    if (control || bidi) return Format("U+%04X at %d", static_cast<uint32_t>(c), i);
    i += r.len;
  }
  return "";
}

class HostileAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.Path() + "/conf/agent.json";
    mkdir((dir_.Path() + "/conf").c_str(), 0700);
    WriteFile(config_, "{\"trusted_servers\": [{\"url\": \"https://z.example\"}]}\n");
  }
  PtyRun Run(const std::vector<std::string>& args, const PtyScript& script) {
    std::vector<std::string> argv = {CtlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunOnPty(argv, {{"SSH_AUTH_SOCK", dir_.Path() + "/agent.sock"}, {"ZELVO_AGENT_PROXY", "/nowhere"}}, script);
  }
  ::zelvo::testing::TempDir dir_;
  std::string config_;
};

TEST_F(HostileAgentTest, NoTextOfTheAgentDrivesTheTerminal) {
  struct Command {
    std::vector<std::string> args;
    PtyScript script;
  };
  const Command commands[] = {
      {{"status"}, {}},
      {{"login", "alice"}, {{"password: ", "pw\n"}, {"!: ", "123\n"}}},
      {{"logout"}, {}},
      {{"role"}, {}},
      {{"role", "set", "x"}, {}},
      {{"aws-role"}, {}},
      {{"aws-role", "set", "x"}, {}},
      {{"target"}, {}},
      {{"target", "set", "x"}, {}},
      {{"server", "list"}, {}},
      {{"server", "set", "https://z.example"}, {}},
      {{"ssh", "u@" + kHostile}, {}},
  };
  for (const bool refuse : {false, true}) {
    ScriptedAgent agent(dir_.Path() + "/agent.sock",
                        [&](const Bytes& req) { return hostileReply(req, refuse, config_); });
    for (const Command& c : commands) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + (refuse ? " refused" : ""));
      // A refused login asks no challenge.
      const bool login = c.args[0] == "login";
      PtyRun run = Run(c.args, refuse && login ? decltype(c.script){c.script[0]} : c.script);
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(unsafeIn(run.screen), "") << Quote(run.screen);
      // The texts are shown, escaped, not dropped (a logout that succeeds and
      // the server list show none of the agent's texts).
      const bool shows_none = c.args[0] == "logout" || (c.args[0] == "server" && c.args[1] == "list");
      if (refuse || !shows_none) {
        EXPECT_NE(run.screen.find("\\x1b]52;c;cGFzdGU="), std::string::npos) << Quote(run.screen);
      }
    }
  }
}

}  // namespace
}  // namespace zelvo::ctl::testing
