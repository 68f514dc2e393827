/*
 * Test helpers for the control program: a fake agent on a UNIX socket served by a background
 * thread, builders of request and reply bodies in SSH wire form, and runners of the built program
 * through RunTool or on a pseudo-terminal. ScriptedAgent's constructor opens the listener and a
 * stop pipe before it starts the thread. serve and serveConnection both poll the stop pipe, so the
 * destructor's single write ends both loops before the descriptors are closed and the socket path
 * unlinked. RunOnPty forks the program on a pty and plays a script of wait, type and signal steps
 * against one deadline. It then reaps the program and reports the screen, the exit status or
 * signal, and the terminal's echo flag.
 */
#include "zelvo-agent-ctl/ctl_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/utils/posix/unix-socket.h"

// Read by mergedEnv to copy this process's own environment into the child's.
extern char** environ;

namespace zelvo::ctl::testing {

using Clock = std::chrono::steady_clock;

ScriptedAgent::ScriptedAgent(const std::string& socket_path, Handler handler)
    : path_(socket_path), handler_(std::move(handler)) {
  // A failed listen leaves -1, which serve checks so the thread returns at once; the destructor
  // still joins it.
  listen_fd_ = posix::ListenUnix(path_).value_or(-1);
  // When the pipe cannot be made both ends stay -1, and the destructor then skips its wake-up
  // write.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  // Started last, so path_, handler_, listen_fd_ and stop_pipe_ are all set before serve reads
  // them.
  thread_ = std::thread([this] { serve(); });
}

ScriptedAgent::~ScriptedAgent() {
  // The byte is never read, so the read end stays readable: it ends the inner connection loop and
  // then the outer accept loop within one poll.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // Joined before the closes, so the thread never polls a descriptor that has already been closed.
  thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(path_.c_str());
}

std::vector<Bytes> ScriptedAgent::Requests() const {
  // Returns a copy under the lock, because the agent thread may be appending at the same time.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Serves connections one after another, each to its end before the next accept.
void ScriptedAgent::serve() {
  if (listen_fd_ < 0) return;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // revents start at 0 on each pass, so a one-second timeout or EINTR falls through to the
    // checks and loops; any other poll error ends the thread.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    // Stop is checked before the listener, so no pending connection is accepted once the
    // destructor has written.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // SOCK_CLOEXEC keeps the accepted socket out of programs the tests exec.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveConnection(fd);
    ::close(fd);
  }
}

// Reads framed requests until the peer closes, a read or send fails, or stop is signalled. Each
// body is recorded, then answered with the handler's reply behind a 4-byte length.
void ScriptedAgent::serveConnection(int fd) {
  // One buffer of 1 << 20 = 1048576 bytes, passed to every ReadMessage call on this connection.
  std::vector<uint8_t> buffer(1 << 20);
  agent::FdStream stream(fd);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Reached only once poll reports the socket readable; a failed read gives no body and ends the
    // connection.
    auto body = agent::ReadMessage(buffer, stream);
    if (!body) return;
    const Bytes request(body->Rest().begin(), body->Rest().end());
    {
      // Recorded before the handler runs, under mu_ because Requests reads from the test thread.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    const Bytes reply = handler_(request);
    Bytes frame;
    // A 4-byte length and then the reply itself, so a 5-byte reply goes out as a 9-byte frame.
    secsh::AppendUint32(frame, static_cast<uint32_t>(reply.size()));
    frame.insert(frame.end(), reply.begin(), reply.end());
    // MSG_NOSIGNAL turns a vanished client into a send error instead of SIGPIPE in the test
    // process; a short or failed send ends the connection.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
  }
}

// The text is always encoded, so Success() still carries an empty string after the type byte.
Bytes Success(std::string_view text) {
  Bytes b{agent::SSH_AGENT_SUCCESS};
  secsh::EncodeData(b, text);
  return b;
}

// With empty text the body is only the type byte, unlike Success.
Bytes Failure(std::string_view text) {
  Bytes b{agent::SSH_AGENT_FAILURE};
  if (!text.empty()) secsh::EncodeData(b, text);
  return b;
}

// Type byte 143 and then each field as an SSH string, in the given order.
Bytes StatusReply(const std::vector<std::string>& fields) {
  Bytes b{143};
  for (const auto& f : fields) secsh::EncodeData(b, f);
  return b;
}

Bytes RoleRows(uint8_t type, const std::vector<std::pair<std::string, bool>>& rows) {
  Bytes b{type};
  for (const auto& [name, selected] : rows) {
    secsh::EncodeData(b, name);
    // One flag byte after each name: 1 when selected, else 0.
    b.push_back(selected ? 1 : 0);
  }
  return b;
}

// The body nests counts. One host "h" with one selected target "t" and no roles gives type 140,
// count 1, "h", count 1, "t", byte 1, count 0.
Bytes TargetsReply(const std::vector<std::pair<std::string, std::vector<TargetRow>>>& hosts) {
  Bytes b{140};
  secsh::AppendUint32(b, static_cast<uint32_t>(hosts.size()));
  for (const auto& [host, targets] : hosts) {
    secsh::EncodeData(b, host);
    secsh::AppendUint32(b, static_cast<uint32_t>(targets.size()));
    for (const auto& t : targets) {
      secsh::EncodeData(b, t.name);
      b.push_back(t.selected ? 1 : 0);
      secsh::AppendUint32(b, static_cast<uint32_t>(t.roles.size()));
      for (const auto& r : t.roles) secsh::EncodeData(b, r);
    }
  }
  return b;
}

// The same shape the agent records, so tests compare Requests() against it directly.
Bytes Request(uint8_t type, const std::vector<std::string>& strings) {
  Bytes b{type};
  for (const auto& s : strings) secsh::EncodeData(b, s);
  return b;
}

// The path comes from the ZELVO_AGENT_CTL macro, which the build must define for this to compile.
std::string CtlBinary() { return ZELVO_AGENT_CTL; }

::zelvo::testing::RunResult RunCtl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                   const std::string& input) {
  // The binary goes in front of the caller's arguments; the run is limited to 30 seconds.
  std::vector<std::string> argv = {CtlBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ::zelvo::testing::RunTool(argv, env, input, std::chrono::seconds(30));
}

namespace {

// Copies environ into a map, dropping entries without '='. Each extra value then replaces or adds
// one, so PATH=/bin with extra PATH=/x gives PATH=/x. The output comes sorted by name.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Reads what the terminal has for up to `ms` milliseconds.
void drain(int master, std::string& screen, int ms) {
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    screen.append(buf, static_cast<size_t>(n));
    // After the first read the wait drops to 50 ms, so drain returns soon after the output pauses;
    // end of data or a read error ends it at once.
    ms = 50;
  }
}

}  // namespace

PtyRun RunOnPty(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
                const PtyScript& script, std::chrono::milliseconds limit) {
  PtyRun run;
  // Copied so that data() yields the writable char* execve takes; a and e point into these
  // strings.
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);

  int master = -1;
  // The child gets the pty's other side as its terminal and standard streams; the parent reads and
  // writes through master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // A failed fork returns an empty screen with exit_code -1.
  if (pid < 0) return run;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The inherited mask is cleared so that signals the tests send are delivered rather than left
    // pending.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every signal with its default action, whatever the test runner ignores.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    // A program that SIGQUIT or SIGXCPU ends leaves no core file behind.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    ::execve(a[0], a.data(), e.data());
    // A failed exec shows as exit code 127; _exit skips the parent's atexit handlers in the child.
    _exit(127);
  }
  // One deadline covers both the script and the wait for the exit.
  const auto deadline = Clock::now() + limit;
  // Each step searches only past the end of the previous match, so earlier output cannot satisfy a
  // later step waiting for the same text.
  size_t seen = 0;
  for (const auto& [wait_for, keys, sig] : script) {
    while (run.screen.find(wait_for, seen) == std::string::npos && Clock::now() < deadline)
      drain(master, run.screen, 100);
    const size_t at = run.screen.find(wait_for, seen);
    // Text that never shows before the deadline skips this and all remaining steps.
    if (at == std::string::npos) break;
    seen = at + wait_for.size();
    // Give the program time to switch the terminal mode after its prompt.
    drain(master, run.screen, 200);
    (void)!::write(master, keys.data(), keys.size());
    if (sig != 0) {
      // Lets the program take in the keys before the signal reaches it.
      drain(master, run.screen, 100);
      ::kill(pid, sig);
    }
  }
  int status = 0;
  for (;;) {
    drain(master, run.screen, 50);
    // WNOHANG with a drain each pass keeps reading output, so the child is never blocked on a full
    // pty while the parent waits.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // At the deadline the child is killed and reaped with a blocking wait, so no zombie is left.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  // Picks up output written just before the exit.
  drain(master, run.screen, 50);
  struct termios t {};
  // Reads the settings the program left on the terminal after it ended.
  if (::tcgetattr(master, &t) == 0) run.echo_after = (t.c_lflag & ECHO) != 0;
  ::close(master);
  // exit_code stays -1 when a signal ended the program, and signal stays 0 when it exited.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace zelvo::ctl::testing
