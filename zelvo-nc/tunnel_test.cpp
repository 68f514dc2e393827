// OpenSSH's ssh and scp through zelvo-nc, the agent proxy and the fake
// server's websocket forwarder to a private sshd on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/tunnel/tunnel_env.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using ::zelvo::testing::RunResult;
using ::zelvo::testing::RunTool;
using ::zelvo::testing::TunnelEnv;

TunnelEnv* env = nullptr;
std::string startError;

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new TunnelEnv();
    startError = env->Start(ZELVO_NC);
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    if (!env->Skip().empty()) GTEST_SKIP() << env->Skip();
    ASSERT_EQ(startError, "");
  }

  static std::vector<std::string> command(std::string tool, std::vector<std::string> args) {
    std::vector<std::string> argv{std::move(tool)};
    auto opts = env->SshOptions(true);
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

TEST_F(Tunnel, SshReachesThePrivateSshd) {
  RunResult r = RunTool(command("ssh", {"-p", "22", TunnelEnv::User() + "@target.behind.extender", "echo tunnel-ok"}),
                        {}, "", 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err << env->SshdLog();
  EXPECT_EQ(r.out, "tunnel-ok\n");
}

TEST_F(Tunnel, ScpOfSixtyFourMebibytesArrivesIntact) {
  const std::string src = env->Path("big.bin"), dst = env->Path("big.copy");
  RunResult made = RunTool({"dd", "if=/dev/urandom", "of=" + src, "bs=1M", "count=64", "status=none"}, {}, "", 60s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RunTool(command("scp", {"-q", "-P", "22", src, TunnelEnv::User() + "@target.behind.extender:" + dst}),
                        {}, "", 300s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exit_code, 0) << r.err << env->SshdLog();
  RunResult sums = RunTool({"sha256sum", src, dst});
  ASSERT_EQ(sums.exit_code, 0);
  std::istringstream fields(sums.out);
  std::string a, b, name;
  fields >> a >> name >> b >> name;
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b) << sums.out;
  std::cout << "64 MiB through the tunnel in " << took << " s\n";
  unlink(src.c_str());
  unlink(dst.c_str());
}

}  // namespace
}  // namespace zelvo
