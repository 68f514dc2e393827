/*
 * Runs RunSsoProgram and LookPath against the probe binary named by ZELVO_SSO_PROBE. The probe's
 * behaviour is chosen through environment variables that ScopedEnv sets in the test process, and
 * the child inherits them. The tests cover argument passing without a shell, descriptor and signal
 * inheritance, how exit codes and signals are reported, the output limit, and PATH lookup.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "authorizer/api/sso-program.h"
#include "tests/support/env.h"

namespace zelvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

const std::string kProbe = ZELVO_SSO_PROBE;

TEST(SsoProgramTest, ArgumentsInputDescriptorsAndSignals) {
  // Descriptors the parent holds open without close-on-exec, and a signal
  // state the child must not inherit.
  int leaky = ::open("/dev/null", O_RDONLY);
  // open returns the lowest free descriptor, so a value of 3 or more sits past stdio. It has no
  // close-on-exec, so it would appear in the probe's fd list if it leaked.
  ASSERT_GE(leaky, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // SIGUSR1 stays blocked in this thread while the child starts. The expected "SigBlk:" of all
  // zeros shows the child begins with an empty mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {
  }, old_act{};
  ign.sa_handler = SIG_IGN;
  // An ignored disposition survives exec, so a set SIGUSR2 bit (0x800) in the child's SigIgn would
  // fail the mask check below.
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &old_act), 0);

  // The shell metacharacters, `$`, backticks, `*` and the tab must reach argv[2] unchanged, which
  // shows no shell touched the arguments.
  const std::string config = "my config; echo $HOME `id` *\ttab";
  auto out = RunSsoProgram(kProbe, config);

  // The signal state is restored before any ASSERT can return early, so a failure does not leave
  // the test process altered.
  sigaction(SIGUSR2, &old_act, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaky);

  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto at = out->find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The offset 8 skips the 8 characters of "SigIgn:\t", then 16 hex digits of the ignored set are
  // taken.
  const std::string ignored = out->substr(at + 8, 16);
  // The pipe's inode number changes from run to run, so "pipe:[NNN]" is normalised to "pipe". The
  // list must be exactly 0, 1 and 2, with no leaked descriptor.
  EXPECT_EQ(std::regex_replace(*out, std::regex("pipe:\\[[0-9]+\\]"), "pipe"),
            "argc=3\n"
            "argv[0]=" +
                kProbe +
                "\n"
                "argv[1]=-config\n"
                "argv[2]=" +
                config +
                "\n"
                "stdin=eof\n"
                "fds= 0:/dev/null 1:pipe 2:/dev/null\n"
                "SigBlk:\t0000000000000000\n"
                "SigIgn:\t" +
                ignored + "\n");
  // posix_spawn leaves only the C library's two internal real-time signals
  // (32 and 33) ignored; the program's own C library takes them over.
  unsigned long long ignored_bits = std::stoull(ignored, nullptr, 16);
  // 0x180000000 sets bits 31 and 32, which stand for signals 32 and 33 because signal n is bit
  // n-1. Any other ignored bit fails.
  EXPECT_EQ(ignored_bits & ~0x180000000ull, 0u) << ignored;
}

TEST(SsoProgramTest, ExitStatus) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {{"3", "exit status 3"}, {"1", "exit status 1"}};
  // The mode variable stays set for the whole loop, while each iteration's ZELVO_SSO_EXIT is put
  // back at the end of that iteration.
  ScopedEnv mode("ZELVO_SSO_PROBE", "exit");
  for (const auto& c : cases) {
    ScopedEnv code("ZELVO_SSO_EXIT", c.code);
    auto out = RunSsoProgram(kProbe, "cfg");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // This second ScopedEnv on the same name overrides "exit". The destructors run in reverse order,
  // so the original value is restored last.
  ScopedEnv killed("ZELVO_SSO_PROBE", "signal");
  auto out = RunSsoProgram(kProbe, "cfg");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "signal: terminated");
}

TEST(SsoProgramTest, OutputIsReturnedWholeUpToTheLimit) {
  ScopedEnv mode("ZELVO_SSO_PROBE", "token");
  // The token is exactly kSsoOutputLimit bytes long and starts with a newline. It must come back
  // unchanged, which shows the limit itself is allowed and nothing is trimmed.
  std::string token(kSsoOutputLimit, 't');
  token[0] = '\n';
  {
    ScopedEnv tok("ZELVO_SSO_TOKEN", token);
    auto out = RunSsoProgram(kProbe, "cfg");
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, token);
  }
  // The flood mode writes 16 × 64 KiB = 1 MiB, which is over the limit, so the child is killed and
  // the limit error is returned.
  ScopedEnv flood("ZELVO_SSO_PROBE", "flood");
  auto out = RunSsoProgram(kProbe, "cfg");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "output exceeds 65536 bytes");
}

TEST(SsoProgramTest, SearchPath) {
  namespace fs = std::filesystem;
  // testclient/bin holds an executable script; the test runs in this folder.
  const std::string abs_bin = fs::absolute("testclient/bin").string();
  struct Case {
    std::string path;
    bool ok;
    std::string want;  // the resolved path, or the error text
  };
  // A relative entry alone is refused. A relative entry followed by an absolute one still resolves
  // through the absolute one.
  const Case cases[] = {
      {abs_bin, true, abs_bin + "/sso-token"},
      {"/nonexistent:" + abs_bin, true, abs_bin + "/sso-token"},
      {"testclient/bin", false, "exec: \"sso-token\": cannot run executable found relative to current directory"},
      {"testclient/bin:" + abs_bin, true, abs_bin + "/sso-token"},  // the relative entry is skipped
      {"/nonexistent", false, "exec: \"sso-token\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto got = LookPath("sso-token");
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want) << c.path;
  }
  // An empty entry means the working directory: refused too.
  {
    ScopedEnv path("PATH", ":/nonexistent");
    // This chdir makes the empty entry, read as ".", find the script. The directory is changed
    // back before the assertions so a failure does not leave the test in the wrong folder.
    ASSERT_EQ(::chdir("testclient/bin"), 0);
    auto got = LookPath("sso-token");
    ASSERT_EQ(::chdir("../.."), 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("relative to current directory"));
  }
  ScopedEnv path("PATH", abs_bin);
  auto out = RunSsoProgram("sso-token", "cfg");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The script's leading spaces and trailing newline are returned as printed.
  EXPECT_EQ(*out, "  token-from-script\n");
  // A name containing "/" that is not an executable file fails in LookPath before any spawn, so
  // the error can never be an exit status.
  EXPECT_THAT(RunSsoProgram("testclient/bin/not-there", "cfg").error().Message(), Not(HasSubstr("exit status")));
}

}  // namespace
}  // namespace zelvo::api
