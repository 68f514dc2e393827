#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/sso-program.h"
#include "lib/base/format.h"

extern char** environ;

namespace zelvo::api {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Closes a descriptor once; the owner resets it to -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Waits for `pid` only, through interruptions.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// "killed", "terminated", ...: the signal's description, first letter in lower case.
std::string signalName(int sig) {
  const char* name = ::sigdescr_np(sig);  // unlike strsignal, safe on any thread
  std::string text = name ? name : Format("signal %d", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.empty()) return Fail(Format("exec: %q: executable file not found in $PATH", file));
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file)) return file;
    return Fail(Format("exec: %q: not an executable file", file));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  bool relative_hit = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    bool absolute = !dir.empty() && dir[0] == '/';
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
    if (!isExecutableFile(candidate)) continue;
    // A relative entry would run whatever the working directory holds: skip it.
    if (absolute) return candidate;
    relative_hit = true;
  }
  if (relative_hit) {
    return Fail(Format("exec: %q: cannot run executable found relative to current directory", file));
  }
  return Fail(Format("exec: %q: executable file not found in $PATH", file));
}

Result<std::string> RunSsoProgram(std::string_view program, std::string_view config) {
  if (program.find('\0') != std::string_view::npos || config.find('\0') != std::string_view::npos) {
    return Fail("argument holds a NUL byte");
  }
  auto resolved = LookPath(program);
  if (!resolved) return Fail(resolved.error());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd read_end, write_end;
  read_end.fd = pipe_fds[0];
  write_end.fd = pipe_fds[1];

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return Fail("spawn: " + errnoText(rc));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return Fail("spawn: " + errnoText(rc));
  setup.attr_ok = true;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 1)) != 0 ||
      (rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&setup.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return Fail("spawn: " + errnoText(rc));
  }

  std::string arg0(program), arg2(config);
  std::string flag = "-config";
  char* argv[] = {arg0.data(), flag.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv, environ);
  write_end.Close();
  if (rc != 0) return Fail(Format("fork/exec %s: %s", *resolved, errnoText(rc)));

  std::string out;
  std::optional<Error> read_error;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      read_error = Error("read: " + errnoText(errno));
    } else if (out.size() + static_cast<size_t>(n) > kSsoOutputLimit) {
      read_error = Error(Format("output exceeds %d bytes", kSsoOutputLimit));
    } else {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The child could block on a full pipe forever: end it.
    ::kill(pid, SIGKILL);
    break;
  }
  read_end.Close();
  int status = waitFor(pid);
  if (read_error) return Fail(*read_error);
  if (status < 0) return Fail("wait: " + errnoText(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return Fail(Format("exit status %d", WEXITSTATUS(status)));
    return out;
  }
  if (WIFSIGNALED(status)) return Fail("signal: " + signalName(WTERMSIG(status)));
  return Fail(Format("wait status %d", status));
}

}  // namespace zelvo::api
