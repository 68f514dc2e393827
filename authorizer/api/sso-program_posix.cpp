#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/sso-program.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/spawn.h"

namespace zelvo::api {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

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
  if (f.op == "spawn") return Fail("spawn: " + StrError(f.err));
  return Fail(Format("fork/exec %s: %s", resolved, StrError(f.err)));
}

// Reads the child's whole output; a failure or an output over the limit ends the child.
Result<std::string> readOutput(int fd, pid_t pid) {
  auto out = posix::ReadAll(fd, "", kSsoOutputLimit);
  if (out) return std::move(*out);
  // The child could block on a full pipe forever: end it.
  ::kill(pid, SIGKILL);
  // A pipe's read never fails with EFBIG itself: that is the limit.
  if (out.error().err == EFBIG) return Fail(Format("output exceeds %d bytes", kSsoOutputLimit));
  return Fail("read: " + StrError(out.error().err));
}

}  // namespace

Result<std::string> RunSsoProgram(std::string_view program, std::string_view config) {
  if (program.find('\0') != std::string_view::npos || config.find('\0') != std::string_view::npos) {
    return Fail("argument holds a NUL byte");
  }
  auto resolved = LookPath(program);
  if (!resolved) return Fail(resolved.error());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe: " + StrError(errno));
  posix::Fd read_end(pipe_fds[0]);
  posix::Fd write_end(pipe_fds[1]);
  auto pid = startProgram(*resolved, program, config, write_end.Get());
  // Only the child may hold the write end, or the read below never sees the end.
  write_end = posix::Fd();
  if (!pid) return Fail(pid.error());
  auto out = readOutput(read_end.Get(), *pid);
  read_end = posix::Fd();
  const auto status = posix::WaitFor(*pid);
  if (!out) return Fail(out.error());
  if (!status) return Fail("wait: " + StrError(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return out;
  return Fail(posix::WaitStatusText(*status));
}

}  // namespace zelvo::api
