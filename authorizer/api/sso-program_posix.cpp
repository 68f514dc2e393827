#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/sso-program.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/posix/spawn.h"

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

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.empty()) return Fail(posix::NotFoundInPath(file));
  if (file.find('/') != std::string::npos) {
    if (isExecutableFile(file)) return file;
    return Fail(Format("exec: %q: not an executable file", file));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  bool relative_hit = false;
  for (const std::string& dir : Split(path, ':')) {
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
  return Fail(posix::NotFoundInPath(file));
}

namespace {

// Starts the program with its output into `out` and nothing else of ours.
Result<pid_t> startProgram(const std::string& resolved, std::string_view program, std::string_view config, int out) {
  posix::SpawnOptions spawn({std::string(program), "-config", std::string(config)});
  spawn.file = resolved;
  spawn.allSignalsDefault = true;
  spawn.stdinFd = posix::kDevNull;
  spawn.stdoutFd = out;
  spawn.stderrFd = posix::kDevNull;
  spawn.closeFrom3 = true;
  auto pid = posix::Spawn(spawn);
  if (pid) return *pid;
  const posix::SysFailure& f = pid.error();
  if (f.op == "spawn") return Fail("spawn: " + errnoText(f.err));
  return Fail(Format("fork/exec %s: %s", resolved, errnoText(f.err)));
}

// Reads the child's whole output; a failure or an output over the limit ends the child.
Result<std::string> readOutput(int fd, pid_t pid) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return out;
    Error err("");
    if (n < 0) {
      err = Error("read: " + errnoText(errno));
    } else if (out.size() + static_cast<size_t>(n) > kSsoOutputLimit) {
      err = Error(Format("output exceeds %d bytes", kSsoOutputLimit));
    } else {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The child could block on a full pipe forever: end it.
    ::kill(pid, SIGKILL);
    return Fail(err);
  }
}

}  // namespace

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
  auto pid = startProgram(*resolved, program, config, write_end.fd);
  write_end.Close();
  if (!pid) return Fail(pid.error());
  auto out = readOutput(read_end.fd, *pid);
  read_end.Close();
  const auto status = posix::WaitFor(*pid);
  if (!out) return Fail(out.error());
  if (!status) return Fail("wait: " + errnoText(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return out;
  return Fail(posix::WaitStatusText(*status));
}

}  // namespace zelvo::api
