// OpenSSH's ssh and scp through zelvo-nc, the agent proxy and the fake
// server's websocket forwarder to a private sshd on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/tunnel/tunnel_env.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using ::zelvo::testing::Daemon;
using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;
using ::zelvo::testing::ScopedEnv;
using ::zelvo::testing::TunnelEnv;

TunnelEnv* env = nullptr;
std::string startError;

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new TunnelEnv();
    // Start's error text is kept instead of asserted here, so each test reports it from SetUp; an
    // empty string means the environment started.
    startError = env->Start(ZELVO_NC);
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    // Skip is checked before startError, so an environment that reports a reason to skip skips
    // every test rather than failing them.
    if (!env->Skip().empty()) GTEST_SKIP() << env->Skip();
    ASSERT_EQ(startError, "");
  }

  // Builds argv as the tool, then every option from SshOptions(true), then the caller's arguments,
  // e.g. command("ssh", {"-p", "22", host, cmd}) gives {"ssh", <options...>, "-p", "22", host,
  // cmd}.
  static std::vector<std::string> command(std::string tool, std::vector<std::string> args) {
    std::vector<std::string> argv{std::move(tool)};
    auto opts = env->SshOptions(true);
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

TEST_F(Tunnel, SshReachesThePrivateSshd) {
  // Passes only if ssh exits 0 within 60 s and the remote echo comes back byte for byte, newline
  // included.
  RunResult r = RunTool(command("ssh", {"-p", "22", TunnelEnv::User() + "@target.behind.extender", "echo tunnel-ok"}),
                        {}, "", 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err << env->SshdLog();
  EXPECT_EQ(r.out, "tunnel-ok\n");
}

// Runs the scp that copies `src` to `dst`: empty, or why the copy failed or
// differs.
std::string scpThroughTunnel(const std::vector<std::string>& scpCommand, const std::string& src,
                             const std::string& dst) {
  RunResult r = RunTool(scpCommand, {}, "", 120s);
  if (r.exit_code != 0) return "scp failed: " + r.err;
  // sha256sum prints one "hash  path" line per file, src first and then dst.
  RunResult sums = RunTool({"sha256sum", src, dst});
  std::istringstream fields(sums.out);
  std::string a, b, name;
  // Reads four whitespace-separated tokens: the src hash into a and the dst hash into b,
  // discarding both paths. If dst is missing, only one line is printed and b stays empty.
  fields >> a >> name >> b >> name;
  // The 64-character check stops two empty hashes from comparing equal when sha256sum printed
  // nothing.
  if (a.size() != 64 || a != b) return "copy differs: " + sums.out;
  return "";
}

// The websocket under the tunnel goes through the proxy that HTTPS_PROXY
// names: SOCKS5 by address or by name, with or without a password
// (microsocks), or HTTP CONNECT (tinyproxy). A wrong password shows that the
// proxy is really in the path.
TEST_F(Tunnel, ScpOfTenMebibytesThroughEachKindOfProxyArrivesIntact) {
  for (const char* tool : {"microsocks", "tinyproxy"}) {
    // The whole test is skipped if either proxy program is missing, since the cases below need
    // both.
    if (!testing::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string src = env->Path("ten.bin"), dst = env->Path("ten.copy");
  ASSERT_EQ(RunTool({"dd", "if=/dev/urandom", "of=" + src, "bs=1M", "count=10", "status=none"}).exit_code, 0);
  const int socksPort = testing::FreePort(), authPort = testing::FreePort(), httpPort = testing::FreePort();
  Daemon socks, authSocks, http;
  ASSERT_TRUE(socks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, env->Path("socks.log")));
  ASSERT_TRUE(authSocks.Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(authPort), "-u", "tunneler", "-P", "s3cret:x"},
      env->Path("auth-socks.log")));
  testing::WriteFile(env->Path("tinyproxy.conf"), "Port " + std::to_string(httpPort) +
                                                      "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                                                      env->Path("tinyproxy.log") + "\"\n");
  ASSERT_TRUE(http.Start({"tinyproxy", "-d", "-c", env->Path("tinyproxy.conf")}, env->Path("tinyproxy.out")));
  // All three listeners must accept connections before any case runs, so a slow proxy start isn't
  // mistaken for a tunnel failure.
  for (int port : {socksPort, authPort, httpPort}) ASSERT_TRUE(testing::WaitForPort(port, 10s)) << port;

  const std::string at = "@127.0.0.1:";
  // carries says whether the copy must succeed. The authenticated case writes the password's colon
  // as %3A, because a bare colon in a URL's user info separates the user from the password.
  struct Case {
    std::string proxy;
    bool carries;
  } cases[] = {
      {"socks5://127.0.0.1:" + std::to_string(socksPort), true},
      {"socks5h://127.0.0.1:" + std::to_string(socksPort), true},
      {"socks5h://tunneler:s3cret%3Ax" + at + std::to_string(authPort), true},
      {"socks5://tunneler:wrong" + at + std::to_string(authPort), false},
      {"http://127.0.0.1:" + std::to_string(httpPort), true},
  };
  for (const Case& c : cases) {
    // HTTPS_PROXY is set, and the lowercase variant and both NO_PROXY spellings are unset, so only
    // the case's proxy can apply; all four are scoped to one iteration.
    ScopedEnv proxy("HTTPS_PROXY", c.proxy), lower("https_proxy", std::nullopt), no("NO_PROXY", std::nullopt),
        noLower("no_proxy", std::nullopt);
    // Removing the old copy keeps a file left by an earlier case from matching src.
    unlink(dst.c_str());
    const std::string failed = scpThroughTunnel(
        command("scp", {"-q", "-P", "22", src, TunnelEnv::User() + "@target.behind.extender:" + dst}), src, dst);
    if (c.carries) {
      EXPECT_EQ(failed, "") << c.proxy << "\n" << env->SshdLog();
    } else {
      EXPECT_NE(failed, "") << c.proxy;
    }
  }
  // The HTTP case must appear in tinyproxy's log as a CONNECT, showing the websocket really went
  // through that proxy.
  EXPECT_NE(testing::ReadFile(env->Path("tinyproxy.log")).find("CONNECT"), std::string::npos);
  unlink(src.c_str());
  unlink(dst.c_str());
}

TEST_F(Tunnel, ScpOfSixtyFourMebibytesArrivesIntact) {
  const std::string src = env->Path("big.bin"), dst = env->Path("big.copy");
  RunResult made = RunTool({"dd", "if=/dev/urandom", "of=" + src, "bs=1M", "count=64", "status=none"}, {}, "", 60s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Only the scp is timed; making the random file comes before the clock starts.
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RunTool(command("scp", {"-q", "-P", "22", src, TunnelEnv::User() + "@target.behind.extender:" + dst}),
                        {}, "", 300s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exit_code, 0) << r.err << env->SshdLog();
  RunResult sums = RunTool({"sha256sum", src, dst});
  ASSERT_EQ(sums.exit_code, 0);
  std::istringstream fields(sums.out);
  std::string a, b, name;
  // Same token parsing as scpThroughTunnel: src hash into a, dst hash into b.
  fields >> a >> name >> b >> name;
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b) << sums.out;
  // The throughput is only printed; no speed limit is asserted.
  std::cout << "64 MiB through the tunnel in " << took << " s\n";
  unlink(src.c_str());
  unlink(dst.c_str());
}

}  // namespace
}  // namespace zelvo
