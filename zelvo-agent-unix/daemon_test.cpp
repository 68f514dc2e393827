// The zelvo-agent program as a user runs it: options, shell output, command
// mode, signals, socket modes and the peer check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/socket_client.h"

namespace zelvo::daemon {
namespace {

using ::zelvo::testing::DialSocket;
using ::zelvo::testing::kUnsetEnv;
using ::zelvo::testing::ReadFile;
using ::zelvo::testing::SpawnToFiles;
using ::zelvo::testing::StopProcess;
using ::zelvo::testing::TempDir;
using ::zelvo::testing::WaitForExit;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The daemon (or another program) started with its output in files and
// stopped by its PID.
class Proc {
 public:
  Proc(const TempDir& dir, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
      : out_(dir.Path("out." + std::to_string(++count_))), err_(out_ + ".err") {
    pid_ = SpawnToFiles(argv, out_, err_, env);
  }
  ~Proc() {
    if (pid_ > 0 && status_ < 0) StopProcess(pid_, 0ms);
  }
  // The exit status, -1 when it did not end within `limit` or was killed by a signal.
  int Wait(std::chrono::milliseconds limit = 60s) {
    if (status_ < 0 && pid_ > 0) {
      auto st = WaitForExit(pid_, limit);
      if (!st) return -1;
      status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 1000 + WTERMSIG(*st);
    }
    return status_ >= 1000 ? -1 : status_;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until standard output holds `n` lines.
  bool WaitForLines(size_t n, std::chrono::milliseconds limit = 60s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = Out();
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

const std::string kAgent = ZELVO_AGENT_BIN;

// Options that keep the daemon away from the user's files.
std::vector<std::string> agentArgs(const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> a = {kAgent, "-config", dir.Path("agent.json"), "-aws-credentials-file", dir.Path("aws")};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::map<std::string, std::string> parseBourne(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& l : lines) {
    const size_t eq = l.find('='), semi = l.find("; export ");
    if (eq == std::string::npos || semi == std::string::npos) continue;
    const std::string name = l.substr(0, eq);
    EXPECT_EQ(l.substr(semi), "; export " + name + ";") << l;
    out[name] = l.substr(eq + 1, semi - eq - 1);
  }
  return out;
}

TEST(DaemonProgram, VersionPrintsThreeLinesAndMakesNothing) {
  TempDir dir, tmp;
  Proc p(dir, agentArgs(dir, {"-d", "-v", "-s"}), {{"TMPDIR", tmp.Path()}});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const auto lines = splitLines(p.Out());
  ASSERT_EQ(lines.size(), 3u) << p.Out();
  EXPECT_EQ(lines[0], "Zelvo SSH Agent");
  EXPECT_TRUE(lines[1].starts_with("Version 12.1 (")) << lines[1];
  EXPECT_EQ(lines[1].size(), std::string("Version 12.1 (").size() + 40 + 1);
  EXPECT_TRUE(lines[2].starts_with("Build date ")) << lines[2];
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

TEST(DaemonProgram, HelpAndBadOptionsEndWithStatusTwoAndTheUsage) {
  TempDir dir, tmp;
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-a"}, "flag needs an argument: -a"},
      {{"-d=maybe"}, "invalid boolean value \"maybe\" for -d: parse error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    Proc p(dir, argv, {{"TMPDIR", tmp.Path()}});
    ASSERT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Out(), "");
    std::string err = p.Err();
    if (!tc.firstLine.empty()) {
      ASSERT_TRUE(err.starts_with(tc.firstLine + "\n")) << err;
      err = err.substr(tc.firstLine.size() + 1);
    }
    EXPECT_TRUE(err.starts_with("Usage of " + kAgent +
                                ":\n  -a string\n    \tBind address for the agent "
                                "UNIX-domain socket.  \n  -aws-credentials-file string\n    \tPath to AWS API "
                                "credentials file (default \"~/.aws/credentials\")\n  -c\tGenerate C-shell "
                                "commands to stdout.\n"))
        << err;
    EXPECT_NE(err.find("\n  -v\tOutput version information and exit\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("  -zelvo string\n    \tZelvo CA base URL\n")) << err;
    EXPECT_TRUE(fs::is_empty(tmp.Path()));
  }
}

struct ShellCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  size_t bourne, csh;
};

TEST(DaemonProgram, ShellFormsFollowOptionsAndShell) {
  const ShellCase cases[] = {
      {"bourne option", {"-s"}, {{"SHELL", "/bin/tcsh"}}, 5, 0},
      {"csh option", {"-c"}, {{"SHELL", "/bin/bash"}}, 0, 5},
      {"tcsh shell", {}, {{"SHELL", "/bin/tcsh"}}, 0, 5},
      {"no shell", {}, {{"SHELL", kUnsetEnv}}, 5, 0},
      {"both", {"-s", "-c"}, {}, 5, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir, tmp;
    auto env = tc.env;
    env["TMPDIR"] = tmp.Path();
    Proc p(dir, agentArgs(dir, tc.args), env);
    ASSERT_TRUE(p.WaitForLines(tc.bourne + tc.csh)) << p.Err();
    const auto lines = splitLines(p.Out());
    ASSERT_EQ(lines.size(), tc.bourne + tc.csh) << p.Out();
    const std::vector<std::string> bourne(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(tc.bourne));
    std::map<std::string, std::string> csh;
    for (size_t i = tc.bourne; i < lines.size(); i++) {
      std::istringstream in(lines[i]);
      std::string verb, name, value;
      in >> verb >> name >> value;
      EXPECT_EQ(verb, "setenv");
      ASSERT_TRUE(value.ends_with(";")) << lines[i];
      csh[name] = value.substr(0, value.size() - 1);
    }
    const auto settings = tc.bourne ? parseBourne(bourne) : csh;
    if (tc.bourne && tc.csh) {
      EXPECT_EQ(parseBourne(bourne), csh);
    }
    ASSERT_EQ(settings.size(), 5u);
    const std::string pid = std::to_string(p.Pid());
    EXPECT_EQ(settings.at("SSH_AGENT_PID"), pid);
    EXPECT_EQ(settings.at("ZELVO_AGENT_PID"), pid);
    const std::string sock = settings.at("SSH_AUTH_SOCK");
    EXPECT_EQ(settings.at("ZELVO_AUTH_SOCK"), sock);
    const fs::path priv = fs::path(sock).parent_path();
    EXPECT_EQ(priv.parent_path().string(), tmp.Path());
    EXPECT_TRUE(priv.filename().string().starts_with("zelvo-agent")) << priv;
    EXPECT_EQ(fs::path(sock).filename().string(), "agent." + pid);
    EXPECT_EQ(settings.at("ZELVO_AGENT_PROXY"), (priv / ("proxy." + pid)).string());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(fs::exists(priv));
  }
}

TEST(DaemonProgram, SocketsAndPrivateDirectoryAreOwnerOnlyAndGoAwayOnSigterm) {
  TempDir dir, tmp;
  // An existing file at the agent path is replaced by the socket.
  { std::ofstream(dir.Path("agent.sock")) << "stale"; }
  Proc p(dir, agentArgs(dir, {"-s", "-a", dir.Path("agent.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  const auto settings = parseBourne(splitLines(p.Out()));
  EXPECT_EQ(settings.at("SSH_AUTH_SOCK"), dir.Path("agent.sock"));
  const std::string proxy = settings.at("ZELVO_AGENT_PROXY");
  struct stat st {};
  for (const std::string& sock : {dir.Path("agent.sock"), proxy}) {
    ASSERT_EQ(::stat(sock.c_str(), &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << sock;
    EXPECT_EQ(st.st_mode & 077, 0u) << sock;
  }
  const std::string priv = fs::path(proxy).parent_path().string();
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(fs::exists(priv));
  EXPECT_TRUE(fs::exists(dir.Path("agent.sock")));  // a given path stays behind
}

TEST(DaemonProgram, BothSocketPathsGivenMakeNoDirectoryAndSigintEndsWithZero) {
  TempDir dir, tmp;
  Proc p(dir, agentArgs(dir, {"-s", "-a", dir.Path("a.sock"), "-x", dir.Path("x.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

// Every ending signal, a closed terminal's SIGHUP among them, ends the daemon
// through its one exit path: status 0 and the private directory (sockets
// inside) removed, in shell and in command mode.
TEST(DaemonProgram, HangupInterruptAndTerminateEachEndWithZeroAndRemoveTheDirectory) {
  for (const bool command : {false, true}) {
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (command ? " in command mode" : ""));
      TempDir dir, tmp;
      // The command says where the agent is and who it is, then waits; the
      // test stops it by that PID.
      const std::vector<std::string> args =
          command ? agentArgs(dir, {"sh", "-c",
                                    "echo \"SSH_AUTH_SOCK=$SSH_AUTH_SOCK; export SSH_AUTH_SOCK;\"; echo $$; "
                                    "exec sleep 60"})
                  : agentArgs(dir, {"-s"});
      Proc p(dir, args, {{"TMPDIR", tmp.Path()}});
      ASSERT_TRUE(p.WaitForLines(command ? 2 : 5)) << p.Err();
      const auto lines = splitLines(p.Out());
      const fs::path priv = fs::path(parseBourne(lines).at("SSH_AUTH_SOCK")).parent_path();
      ASSERT_TRUE(fs::exists(priv));
      p.Signal(sig);
      EXPECT_EQ(p.Wait(), 0) << p.Err();
      EXPECT_FALSE(fs::exists(priv));
      if (command) ::kill(std::stoi(lines[1]), SIGKILL);  // not our child: the daemon started it
    }
  }
}

// A daemon started with SIGHUP ignored (nohup) keeps it ignored: the
// terminal's end does not end it, nor the command it runs.
TEST(DaemonProgram, HangupIgnoredAtStartStaysIgnored) {
  TempDir dir, tmp;
  const auto ignoringHangup = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
    for (const std::string& a : agentArgs(dir, extra)) args.push_back(a);
    return args;
  };
  {
    Proc p(dir, ignoringHangup({"-s"}), {{"TMPDIR", tmp.Path()}});
    ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(500ms), -1) << "the daemon ended on an ignored SIGHUP";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
  }
  {
    Proc p(dir, ignoringHangup({"grep", "^SigIgn", "/proc/self/status"}), {{"TMPDIR", tmp.Path()}});
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string out = p.Out();
    ASSERT_TRUE(out.starts_with("SigIgn:\t")) << out;
    EXPECT_NE(std::stoull(out.substr(8), nullptr, 16) & (uint64_t{1} << (SIGHUP - 1)), 0u) << out;
  }
}

TEST(DaemonProgram, CommandModeStatusEnvironmentAndSignalState) {
  TempDir dir, tmp;
  {
    Proc p(dir, agentArgs(dir, {"sh", "-c", "exit 3"}), {{"TMPDIR", tmp.Path()}});
    EXPECT_EQ(p.Wait(), 1) << p.Err();
    EXPECT_EQ(p.Out(), "");
  }
  {
    Proc p(dir,
           agentArgs(dir, {"-a", dir.Path("cmd.sock"), "--", "sh", "-c", "echo \"$SSH_AUTH_SOCK $ZELVO_AGENT_PID\""}),
           {{"TMPDIR", tmp.Path()}, {"SSH_AUTH_SOCK", "/elsewhere"}});
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_EQ(p.Out(), dir.Path("cmd.sock") + " " + std::to_string(p.Pid()) + "\n");
  }
  {
    // The command starts with no blocked signal, and SIGPIPE, SIGINT, SIGTERM and SIGHUP at their defaults.
    Proc p(dir, agentArgs(dir, {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}), {{"TMPDIR", tmp.Path()}});
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const auto lines = splitLines(p.Out());
    ASSERT_EQ(lines.size(), 2u) << p.Out();
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    ASSERT_TRUE(lines[1].starts_with("SigIgn:\t")) << lines[1];
    const uint64_t ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(ignored & (uint64_t{1} << (sig - 1)), 0u) << sig;
  }
  {
    Proc p(dir, agentArgs(dir, {"no-such-command-here"}), {{"TMPDIR", tmp.Path()}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find("Internal error, aborting: exec: \"no-such-command-here\": executable file not found in "
                           "$PATH\n"),
              std::string::npos)
        << p.Err();
  }
  EXPECT_TRUE(fs::is_empty(tmp.Path()));  // every end removed its private directory
}

// Started with SIGCHLD ignored, the daemon cannot wait for its command (the
// system reaps it): that is a failed command, never a success.
TEST(DaemonProgram, CommandThatCannotBeWaitedForCountsAsFailed) {
  // The shell would put SIGCHLD back for its own use: Python leaves it ignored over exec.
  if (!::zelvo::testing::HaveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir, tmp;
  std::vector<std::string> args = {
      "python3", "-c",
      "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"};
  for (const std::string& a : agentArgs(dir, {"-d", "true"})) args.push_back(a);
  Proc p(dir, args, {{"TMPDIR", tmp.Path()}});
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  EXPECT_NE(p.Err().find(" Command finished with error: wait: no child processes\n"), std::string::npos) << p.Err();
  EXPECT_EQ(p.Err().find(" Command finished\n"), std::string::npos) << p.Err();
}

TEST(DaemonProgram, StartupFailuresEndWithStatusOneAndTheirText) {
  TempDir dir, tmp;
  { std::ofstream(dir.Path("bad.json")) << "{\"trusted_servers\": ["; }
  {
    std::ofstream(dir.Path("badcert.json"))
        << R"({"trusted_servers":[{"url":"https://z.example","tls_cert":"not a certificate"}]})";
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-config", dir.Path("bad.json")}, "Failed to read configuration file: "},
      {{"-config", dir.Path("badcert.json")},
       "Failed to decode trusted Zelvo server 'https://z.example' certificate: "},
      {{"-user-credentials", "nocolon"}, "Failed to initialize agent: "},
      {{"-a", dir.Path("missing-dir/agent.sock")}, "Internal error, aborting\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    std::vector<std::string> args = tc.args;
    args.push_back("-s");
    Proc p(dir, agentArgs(dir, args), {{"TMPDIR", tmp.Path()}});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find(tc.err), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "");
    EXPECT_TRUE(fs::is_empty(tmp.Path()));
  }
}

// Under a systemd unit standard error is a stream to the journal, which takes
// the unit of each line from the sender's /proc entry: a start that fails must
// still be running when its message is read, or the message is left without
// the unit and missing from `systemctl --user status`.
TEST(DaemonProgram, FailedStartOnTheJournalEndsAfterItsMessage) {
  TempDir dir, tmp;
  { std::ofstream(dir.Path("bad.json")) << "{"; }
  const std::string err = dir.Path("journal");
  { std::ofstream{err}; }
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const pid_t pid = SpawnToFiles(agentArgs(dir, {"-config", dir.Path("bad.json"), "-s"}), dir.Path("out"), err,
                                 {{"TMPDIR", tmp.Path()}, {"JOURNAL_STREAM", stream}});
  ASSERT_GT(pid, 0);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (ReadFile(err).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  // Time for a busy journal to read the line.
  std::this_thread::sleep_for(200ms);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended within 200 ms of writing " << ReadFile(err);
  EXPECT_TRUE(ReadFile(err).starts_with("Failed to read configuration file: ")) << ReadFile(err);
  const auto ended = WaitForExit(pid, 30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended;
}

TEST(DaemonProgram, SecretsAreHiddenFromTheProcessListing) {
  TempDir dir, tmp;
  Proc p(dir, agentArgs(dir, {"-s", "-user-credentials=bob:pa:ss", "-signer-credentials", "sid:c2VjcmV0"}),
         {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  std::string cmdline = ReadFile("/proc/" + std::to_string(p.Pid()) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline.find("pa:ss"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("c2VjcmV0"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("-user-credentials=bob:*****"), std::string::npos) << cmdline;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Outside debug mode no core file can carry the keys away and no process of
// the user can attach: the kernel then hands the daemon's /proc entries to
// root. Under root the daemon runs as another user, so that shows.
TEST(DaemonProgram, WithoutDebugNoCoreFileAndNotDumpable) {
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  const uid_t user = root ? 65534 : ::geteuid();
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "not debug");
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    std::vector<std::string> argv = agentArgs(dir, {"-s", "-a", dir.Path("a.sock"), "-x", dir.Path("x.sock")});
    if (debug) argv.push_back("-d");
    if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Proc p(dir, argv);
    ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
    const std::string proc = "/proc/" + std::to_string(p.Pid());
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, debug ? user : 0u);
    if (!debug) {
      std::string core;
      for (const auto& line : splitLines(ReadFile(proc + "/limits"))) {
        if (line.starts_with("Max core file size")) core = line;
      }
      std::istringstream fields(core.substr(std::string("Max core file size").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, "0") << core;
      EXPECT_EQ(hard, "0") << core;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
  }
}

// Sends one request frame and returns what came back before the peer closed
// or two seconds passed; with `closeAfter`, the sending side is shut after the
// bytes, and everything up to the daemon's close is read.
std::string exchange(const std::string& sock, const std::string& frame, bool closeAfter = false) {
  const int fd = DialSocket(sock);
  if (fd < 0) return "connect failed";
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  if (closeAfter) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    if (!closeAfter && got.size() >= 4 &&
        got.size() >= 4 + (static_cast<size_t>(static_cast<uint8_t>(got[3])) |
                           static_cast<size_t>(static_cast<uint8_t>(got[2])) << 8)) {
      break;
    }
  }
  ::close(fd);
  return got;
}

// The reload request naming the configuration file `path`, and the failure
// that answers one whose file cannot be read.
std::string reloadFrame(const std::string& path) {
  return std::string("\0\0\0", 3) + static_cast<char>(path.size() + 5) + "\xc0" + std::string("\0\0\0", 3) +
         static_cast<char>(path.size()) + path;
}
const std::string kUnreadableReloadAnswer(
    "\0\0\0\x26\5\0\0\0\x21"
    "Failed to read configuration file",
    42);

TEST(DaemonProgram, ConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir, tmp;
  ::chmod(dir.Path().c_str(), 0777);
  Proc p(dir, agentArgs(dir, {"-d", "-s", "-a", dir.Path("agent.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  ::chmod((dir.Path("agent.sock")).c_str(), 0777);  // let the socket's mode through, so only the peer check stands
  // The owner is served: an unknown request type gets a failure.
  const std::string reply = exchange(dir.Path("agent.sock"), std::string("\0\0\0\1\xff", 5));
  ASSERT_GE(reply.size(), 5u);
  EXPECT_EQ(reply[4], '\5');
  Proc other(dir, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ssh-add", "-l"},
             {{"SSH_AUTH_SOCK", dir.Path("agent.sock")}});
  EXPECT_NE(other.Wait(), 0);
  EXPECT_EQ(other.Out(), "");
  EXPECT_NE(p.Err().find("Refused connection from uid 65534"), std::string::npos) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Waits until the daemon's standard error holds `text`.
bool waitForErr(const Proc& p, const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DaemonProgram, LengthCutShortByThePeerIsAnsweredWithTheBareFailure) {
  TempDir dir, tmp;
  Proc p(dir, agentArgs(dir, {"-d", "-s", "-a", dir.Path("agent.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  // A peer that closes between frames gets nothing and leaves no error behind.
  EXPECT_EQ(exchange(dir.Path("agent.sock"), "", true), "");
  for (size_t cut : {1, 2, 3}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(exchange(dir.Path("agent.sock"), std::string(cut, '\0'), true), std::string("\0\0\0\1\5", 5));
  }
  ASSERT_TRUE(waitForErr(p, "Agent Error: Truncated header: unexpected EOF\n")) << p.Err();
  std::string err = p.Err();
  size_t count = 0;
  for (size_t at = 0; (at = err.find("Agent Error: ", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 3u) << err;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A reload or a start naming a FIFO or a device fails at once with the reader's error.
TEST(DaemonProgram, ConfigurationThatIsNoRegularFileIsRefused) {
  TempDir dir, tmp;
  const std::string fifo = dir.Path("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    Proc p(dir, agentArgs(dir, {"-s", "-config", fifo}), {{"TMPDIR", tmp.Path()}});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Err().find("Failed to read configuration file: read " + fifo + ": not a regular file\n"),
              std::string::npos)
        << p.Err();
  }
  Proc p(dir, agentArgs(dir, {"-s", "-a", dir.Path("agent.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exchange(dir.Path("agent.sock"), reloadFrame(path)), kUnreadableReloadAnswer);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Another user's configuration file is refused at start and at reload with
// the reader's texts, as another user's link on the way is.
TEST(DaemonProgram, ConfigurationOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  TempDir dir, tmp;
  const std::string theirs = dir.Path("theirs.json");
  { std::ofstream(theirs) << R"({"trusted_servers":[{"url":"https://theirs.example"}]})"; }
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  {
    Proc p(dir, agentArgs(dir, {"-s", "-config", theirs}), {{"TMPDIR", tmp.Path()}});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Err().find("Failed to read configuration file: read " + theirs + ": owned by another user\n"),
              std::string::npos)
        << p.Err();
  }
  Proc p(dir, agentArgs(dir, {"-s", "-a", dir.Path("agent.sock")}), {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  EXPECT_EQ(exchange(dir.Path("agent.sock"), reloadFrame(theirs)), kUnreadableReloadAnswer);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(DaemonProgram, ConfigPathIsMadeAbsoluteWithoutFoldingDotDot) {
  TempDir dir, tmp;
  // "link/.." is the parent of the link's target, not the folder holding the link.
  fs::create_directories(dir.Path("real/sub"));
  fs::create_directory_symlink(dir.Path("real/sub"), dir.Path("link"));
  { std::ofstream(dir.Path("real/agent.json")) << R"({"trusted_servers":[{"url":"https://right.example"}]})"; }
  { std::ofstream(dir.Path("agent.json")) << R"({"trusted_servers":[{"url":"https://wrong.example"}]})"; }
  Proc p(dir, {kAgent, "-d", "-s", "-config", dir.Path("link/../agent.json"), "-aws-credentials-file", dir.Path("aws")},
         {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  EXPECT_NE(p.Err().find("Zelvo server base URL: https://right.example\n"), std::string::npos) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(DaemonProgram, CommandGetsTheOriginalSoftDescriptorLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low";
  TempDir dir, tmp;
  // The daemon raises its own soft limit to the hard one for its clients.
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\" \"$@\""};
  const std::vector<std::string> agent = agentArgs(dir, {"sh", "-c", "ulimit -Sn"});
  argv.insert(argv.end(), agent.begin(), agent.end());
  Proc p(dir, argv, {{"TMPDIR", tmp.Path()}});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), "256\n");
}

// The daemon's own core limit of 0 is its own: the command it runs keeps the
// user's limits, soft and hard.
TEST(DaemonProgram, CommandGetsTheOriginalCoreFileLimit) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max != RLIM_INFINITY && core.rlim_max < 8 * 1024) GTEST_SKIP() << "hard core file limit too low";
  TempDir dir, tmp;
  const std::string shown = "ulimit -Sc; ulimit -Hc";
  Proc direct(dir, {"/bin/sh", "-c", "ulimit -Sc 8 && " + shown});
  ASSERT_EQ(direct.Wait(), 0) << direct.Err();
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -Sc 8 && exec \"$0\" \"$@\""};
  const std::vector<std::string> agent = agentArgs(dir, {"sh", "-c", shown});
  argv.insert(argv.end(), agent.begin(), agent.end());
  // A sanitizer build lowers its own soft core limit unless told not to.
  std::map<std::string, std::string> env = {{"TMPDIR", tmp.Path()}};
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* set = std::getenv(name);
    env[name] = std::string(set ? set : "") + (set && *set ? ":" : "") + "disable_coredump=0";
  }
  Proc p(dir, argv, env);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Out(), direct.Out());
}

TEST(DaemonProgram, EmptyDirectoryAtASocketPathIsReplacedLikeAFile) {
  TempDir dir, tmp;
  fs::create_directory(dir.Path("agent.sock"));
  fs::create_directory(dir.Path("proxy.sock"));
  Proc p(dir, agentArgs(dir, {"-s", "-a", dir.Path("agent.sock"), "-x", dir.Path("proxy.sock")}),
         {{"TMPDIR", tmp.Path()}});
  ASSERT_TRUE(p.WaitForLines(5)) << p.Err();
  for (const char* name : {"agent.sock", "proxy.sock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace zelvo::daemon
