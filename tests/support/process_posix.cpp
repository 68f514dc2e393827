/*
 * Starts child processes through posix::Spawn with a merged environment and chosen descriptors,
 * then waits for them, reads their output or stops them, and polls loopback TCP ports, files and
 * UNIX sockets until they are ready. Every start goes through spawn, which gets its environment
 * from mergedEnv; spawnLogged and SpawnToFiles only open the output files first. reap is the
 * shared wait loop that WaitForExit, RunTool and StopProcess all end in, and it counts ECHILD as a
 * child already gone. Daemon holds one PID and resets it to -1 once the child is stopped or seen
 * to have exited.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <sstream>
#include <thread>

#include "lib/utils/posix/io.h"
#include "lib/utils/posix/spawn.h"
#include "tests/support/process.h"
#include "tests/support/socket_client.h"

// environ is this process's own environment block, the base that mergedEnv copies for each child.
extern char** environ;

namespace zelvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the child's environment as NAME=value strings. Each environ entry that has an '=' is
// split at its first one, and entries without one are dropped. Each pair in `extra` then overrides
// the entry, or removes it when its value equals kUnsetEnv. Because a std::map holds them,
// duplicate names collapse to the last one seen, and the result comes out sorted by name. Example:
// environ A=1, B=2 with extra {B: kUnsetEnv, C: 3} gives A=1, C=3.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v == kUnsetEnv) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Starts with default signal handling, an empty mask and no descriptor
// beyond the three standard ones. A child in a group of its own can be killed
// together with its children.
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                int in, int out, int err, bool own_group) {
  posix::SpawnOptions options(argv);
  options.env = mergedEnv(env);
  options.allSignalsDefault = true;
  options.stdinFd = in;
  options.stdoutFd = out;
  options.stderrFd = err;
  options.closeFrom3 = true;
  options.newProcessGroup = own_group;
  auto pid = posix::Spawn(options);
  // Only the errno of the spawn error is kept; callers turn it into text or -1.
  if (!pid) return std::unexpected(pid.error().err);
  return *pid;
}

// Standard input from /dev/null, output and error appended to `log_file`.
std::expected<pid_t, int> spawnLogged(const std::vector<std::string>& argv, const std::string& log_file,
                                      const std::map<std::string, std::string>& env, bool own_group) {
  // O_APPEND lets several children, or a restarted one, share one log without writing over each
  // other; the file is created with mode 0600 when it is missing.
  const posix::Fd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // errno still holds open's failure here, since nothing else has run since.
  if (!log.Valid()) return std::unexpected(errno);
  return spawn(argv, env, posix::kDevNull, log.Get(), log.Get(), own_group);
}

// Polls waitpid with WNOHANG every 10 ms until the child is reaped or `limit` has passed; a limit
// of 0 still makes one check. It returns true when the child was reaped here, or when waitpid
// reports ECHILD, and in that case *status_out is left untouched. It returns false only on
// timeout. status_out may be null.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status_out) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (status_out) *status_out = status;
      return true;
    }
    // Any other failure, such as EINTR, just loops on until the deadline.
    if (r < 0 && errno == ECHILD) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Both files are truncated, and when either cannot be opened no child is started. The child is not
// put in a group of its own.
pid_t SpawnToFiles(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file,
                   const std::map<std::string, std::string>& env) {
  const posix::Fd out(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const posix::Fd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.Valid() || !err.Valid()) return -1;
  return spawn(argv, env, posix::kDevNull, out.Get(), err.Get(), false).value_or(-1);
}

// On timeout the child is left running and unreaped, so a later WaitForExit or StopProcess can
// still reap it. For a PID that is already reaped, ECHILD makes reap succeed and the status
// returned stays 0.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!reap(pid, limit, &status)) return std::nullopt;
  return status;
}

// Pipes feed the child's descriptors 0, 1 and 2. The parent writes all of `input`, then polls both
// output pipes until each reports end of file or the deadline passes. The child leads its own
// process group, so a timeout can kill the whole group through -pid, reaching the children it
// forked as well.
RunResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& input, std::chrono::milliseconds limit) {
  RunResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // All pipe ends are close-on-exec; the child gets its copies only through the spawn's mapping
  // onto 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = "pipe failed";
    return res;
  }
  const auto started = spawn(argv, env, in_pipe[0], out_pipe[1], err_pipe[1], true);
  // The parent's copies of the child's ends are closed at once. While the parent still held a
  // writer, the output pipes would never report end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!started) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    res.err = "spawn failed: " + posix::ErrnoText(started.error());
    return res;
  }
  const pid_t pid = *started;
  // Small inputs only: written whole before reading.
  if (!input.empty()) {
    // This is ignored process-wide, so a child that exits without reading makes write fail with
    // EPIPE instead of killing the test process. It stays ignored after this call returns.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in_pipe[1], input.data(), input.size());
  }
  // Closing the write end gives the child end of file on its standard input, also when there was
  // no input.
  close(in_pipe[1]);

  const auto deadline = Clock::now() + limit;
  bool killed = false;
  // Index 0 collects standard output, index 1 standard error.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At the deadline the whole group is killed and reading stops, even while output is still
    // open.
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // A poll error other than EINTR ends the loop; after EINTR the remaining time is computed
    // again.
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or -1 closes that pipe. poll itself
      // ignores an fd of -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // After end of file the child gets the time still left, but at least 1 s, to exit; after a kill
  // it gets 5 s to be reaped. Example: with limit 30 s and output closed at 29.5 s, left is 500
  // ms, so reap waits 1000 ms.
  if (!reap(pid, killed ? std::chrono::milliseconds(5000) : std::max(left, std::chrono::milliseconds(1000)), &status)) {
    // A child that closed its outputs but did not exit in time is killed with its group and
    // counted as killed.
    kill(-pid, SIGKILL);
    reap(pid, std::chrono::milliseconds(5000), &status);
    killed = true;
  }
  // Only a normal exit sets exit_code; a killed child, or one ended by a signal, keeps -1.
  if (!killed && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

// The same start as Daemon::Start, but without a process group of its own.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log_file,
                  const std::map<std::string, std::string>& env) {
  return spawnLogged(argv, log_file, env, false).value_or(-1);
}

// PIDs of 0 or below do nothing, which covers -1 from a failed start. Both signals go to the PID
// alone, not to its group.
void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, grace, nullptr)) {
    kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5), nullptr);
  }
}

// The child leads its own process group. On failure pid_ is reset to -1, so Running returns false
// and Stop does nothing, and the message names argv[0] with the errno text.
Status Daemon::Start(const std::vector<std::string>& argv, const std::string& log_file,
                     const std::map<std::string, std::string>& env) {
  const auto started = spawnLogged(argv, log_file, env, true);
  if (!started) {
    pid_ = -1;
    return Fail(std::string("spawn ") + (argv.empty() ? "" : argv[0]) + ": " + posix::ErrnoText(started.error()));
  }
  pid_ = *started;
  return {};
}

// A non-blocking waitpid that finds the child ended also reaps it and clears pid_. Any other
// result, a waitpid error included, counts as still running.
bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Clearing pid_ makes a second Stop, or the destructor, do nothing.
void Daemon::Stop() {
  StopProcess(pid_);
  pid_ = -1;
}

// A name containing '/' is checked directly for execute permission. Otherwise each non-empty PATH
// entry is tried in turn, using /usr/bin:/bin when PATH is unset.
bool HaveTool(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binds port 0 so the kernel picks a free port, reads it back with getsockname, then closes the
// socket, so another process can take the port before the caller binds it. Returns 0 when the bind
// fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Listening before getsockname keeps the port held by this socket, unlike FreePort. Any failed
// step closes the socket and returns fd -1, port 0.
LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.fd, backlog) != 0 ||
      getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l.fd);
    return {};
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// Uses a fresh socket for each attempt, with attempts 20 ms apart. The connection that succeeds is
// closed at once, so the listener sees one empty connection.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// F_OK checks existence only, of any file type.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each attempt hands DialSocket all the time left, so one attempt can use up the whole deadline.
// The connection that succeeds is closed, which leaves the listener one connection to accept and
// discard.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = DialSocket(path, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zelvo::testing
