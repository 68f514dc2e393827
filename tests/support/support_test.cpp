/*
 * GoogleTest cases for the test-support helpers: starting, waiting for and stopping processes,
 * RunTool's timeout, the UNIX-socket client, temporary files, scoped environment variables, hex
 * text and the Status assertions. The process tests run real /bin/sh children, and files and
 * sockets go into a TempDir where a test needs them.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/hex.h"
#include "tests/support/process.h"
#include "tests/support/socket_client.h"
#include "tests/support/status.h"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// One run shows that input reaches the child, EXTRA joins its environment, the two outputs stay
// apart and exit code 3 comes back. A missing tool gives -1 and a spawn error text in err.
TEST(RunTool, OutputsExitCodeInputAndEnvironment) {
  RunResult r = RunTool({"/bin/sh", "-c", "read line; echo \"$line $EXTRA\"; echo oops >&2; exit 3"},
                        {{"EXTRA", "from env"}}, "given\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "given from env\n");
  EXPECT_EQ(r.err, "oops\n");

  RunResult missing = RunTool({"zelvo-no-such-tool"});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_NE(missing.err, "");
}

TEST(RunTool, OverrunningToolIsKilledWithItsChildren) {
  const auto start = std::chrono::steady_clock::now();
  // The shell and its background sleep share the group RunTool made, so the kill at 300 ms ends
  // both. The elapsed-time check shows RunTool returned soon after its limit instead of waiting
  // for the sleeps.
  RunResult r = RunTool({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {}, "", 300ms);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SpawnToFiles, SeparateOutputsRemovedVariableAndExitStatus) {
  TempDir dir;
  // The variable is set in this process so that only kUnsetEnv can keep it from the child.
  // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty.
  setenv("ZELVO_SUPPORT_GONE", "set", 1);
  const pid_t pid = SpawnToFiles({"/bin/sh", "-c", "echo \"${ZELVO_SUPPORT_GONE-unset} $KEPT\"; echo oops >&2; exit 4"},
                                 dir.Path("out"), dir.Path("err"), {{"ZELVO_SUPPORT_GONE", kUnsetEnv}, {"KEPT", "k"}});
  // The child already holds its own environment, so the variable can go right after the start.
  unsetenv("ZELVO_SUPPORT_GONE");
  ASSERT_GT(pid, 0);
  auto status = WaitForExit(pid, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4);
  EXPECT_EQ(ReadFile(dir.Path("out")), "unset k\n");
  EXPECT_EQ(ReadFile(dir.Path("err")), "oops\n");

  const pid_t sleeper = SpawnToFiles({"sleep", "30"}, dir.Path("out"), dir.Path("err"));
  ASSERT_GT(sleeper, 0);
  // 50 ms is far too short for sleep 30, so no status comes back. StopProcess with no grace then
  // sends SIGKILL right after SIGTERM unless its single check already finds the child gone.
  EXPECT_FALSE(WaitForExit(sleeper, 50ms).has_value());
  StopProcess(sleeper, 0ms);
  EXPECT_EQ(SpawnToFiles({"zelvo-no-such-tool"}, dir.Path("out"), dir.Path("err")), -1);
}

TEST(Daemon, RunsUntilStoppedByItsPid) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  Daemon d;
  // exec makes sleep take over the shell's PID, so stopping that PID ends the sleep itself.
  ASSERT_OK(d.Start({"/bin/sh", "-c", "echo started; exec sleep 30"}, dir.Path("log")));
  ASSERT_TRUE(WaitForFile(dir.Path("log"), 5s));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The parent creates the log file before the child runs, so WaitForFile passes early; this loop
  // waits for the first output.
  while (ReadFile(dir.Path("log")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(d.Running());
  const pid_t pid = d.Pid();
  d.Stop();
  EXPECT_FALSE(d.Running());
  // kill with signal 0 fails for a reaped PID, so this shows Stop reaped the child as well.
  EXPECT_NE(kill(pid, 0), 0) << "the process is gone and reaped";
  EXPECT_EQ(ReadFile(dir.Path("log")), "started\n");
  EXPECT_FALSE(d.Start({"zelvo-no-such-tool"}, dir.Path("log")).has_value());
}

// The wait ends once a listener is there, a request arrives whole, and a
// read stops at its count or at the peer's close.
TEST(SocketClient, WaitsSendsAndReadsUpToTheClose) {
  TempDir dir;
  const std::string path = dir.Path("s.sock");
  // Before a listener exists the wait times out, and dialing and sending both give -1.
  EXPECT_FALSE(WaitForSocket(path, 100ms));
  EXPECT_EQ(DialSocket(path, 100ms), -1);
  EXPECT_EQ(SendToSocket(path, "ping"), -1);
  const posix::Fd listener(posix::ListenUnix(path).value_or(-1));
  ASSERT_TRUE(listener.Valid());
  ASSERT_TRUE(WaitForSocket(path, 5s));
  ::close(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));  // the wait's own connection

  // whole=true would close the connection and return -1 on a short send; here all four bytes go.
  const posix::Fd client(SendToSocket(path, "ping", /*whole=*/true));
  ASSERT_TRUE(client.Valid());
  const posix::Fd served(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.Valid());
  EXPECT_EQ(ReadUpTo(served.Get(), 4, 5s), "ping");
  ASSERT_EQ(posix::SendAll(served.Get(), "pong"), 0);
  ::shutdown(served.Get(), SHUT_WR);
  // Reading 2 of the 4 bytes stops at the count. The rest comes from ReadToEnd, which ends at the
  // peer's shutdown of its writing side.
  EXPECT_EQ(ReadUpTo(client.Get(), 2, 5s), "po");
  EXPECT_EQ(ReadToEnd(client.Get(), 5s), "ng");
}

TEST(Files, WriteReadModeAndRemoval) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    // An embedded NUL with an explicit length checks that neither writing nor reading stops at it.
    WriteFile(dir.Path("f"), std::string_view("a\0b", 3), 0640);
    EXPECT_EQ(ReadFile(dir.Path("f")), std::string("a\0b", 3));
    EXPECT_EQ(ReadBytes(dir.Path("f")), (std::vector<uint8_t>{'a', 0, 'b'}));
    struct stat st {};
    ASSERT_EQ(stat(dir.Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFile(dir.Path("missing")), "");
  }
  // Once the TempDir leaves scope, its directory is gone.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(ReadFile(FixturePath("tests/support/CMakeLists.txt")), "");
}

TEST(ScopedEnv, RestoresSetAndUnsetVariables) {
  ::setenv("ZELVO_SUPPORT_A", "old", 1);
  ::unsetenv("ZELVO_SUPPORT_B");
  {
    // std::nullopt unsets the variable for the scope; on exit one variable returns to its old
    // value and the other to unset.
    ScopedEnv a("ZELVO_SUPPORT_A", std::nullopt);
    ScopedEnv b("ZELVO_SUPPORT_B", "new");
    EXPECT_EQ(std::getenv("ZELVO_SUPPORT_A"), nullptr);
    EXPECT_STREQ(std::getenv("ZELVO_SUPPORT_B"), "new");
  }
  EXPECT_STREQ(std::getenv("ZELVO_SUPPORT_A"), "old");
  EXPECT_EQ(std::getenv("ZELVO_SUPPORT_B"), nullptr);
  ::unsetenv("ZELVO_SUPPORT_A");
}

TEST(Hex, RoundTripAndMalformedText) {
  const std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(Hex(bytes), "007fabff");
  // Upper case and whitespace between digit pairs are accepted. An odd digit count or a non-hex
  // character gives an empty vector.
  EXPECT_EQ(FromHex("00 7F\nab ff"), bytes);
  for (const char* bad : {"0", "0g", "00 1"}) EXPECT_TRUE(FromHex(bad).empty()) << bad;
}

TEST(Status, AssertionsPrintTheErrorText) {
  Status ok;
  EXPECT_OK(ok);
  // A failing EXPECT_OK must report a nonfatal failure carrying the error text after "error: ".
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Status(Fail("the cause text"))), "error: the cause text");
}

}  // namespace
}  // namespace zelvo::testing
