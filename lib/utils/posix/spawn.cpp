/*
 * Starts a child program through posix_spawn or posix_spawnp, waits for it and describes how it
 * ended. Spawn has prepare fill a Setup with file actions and attributes. It builds
 * null-terminated argv and envp pointer arrays that borrow from the options' strings, and it
 * searches PATH only for a name without a slash. Setup's destructor frees whichever object was
 * initialised, on every return path. WaitFor and WaitStatusText handle the status that a later
 * waitpid returns.
 */
#include "lib/utils/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>

#include "lib/base/format.h"
#include "lib/base/strings.h"

// The process's own environment, handed to the child when the options give no env.
extern char** environ;

namespace zelvo::posix {
namespace {

// The set-up objects of one spawn, destroyed whatever happens.
struct Setup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actionsMade = false;
  bool attrMade = false;
  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  // Each flag is set only after its init succeeded, so destroy never runs on an object that was
  // never initialised.
  ~Setup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
};

// kInherit adds no action. kDevNull opens /dev/null onto `to`, read-only for descriptor 0 and
// write-only for 1 and 2. Any other value is dup2'ed onto `to`. The result is the add call's
// error, or 0.
int redirect(posix_spawn_file_actions_t& actions, int from, int to) {
  if (from == kInherit) return 0;
  if (from == kDevNull)
    return posix_spawn_file_actions_addopen(&actions, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
  return posix_spawn_file_actions_adddup2(&actions, from, to);
}

// 0, or the error of the first step that failed.
int prepare(Setup& s, const SpawnOptions& o) {
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return rc;
  s.actionsMade = true;
  if ((rc = posix_spawnattr_init(&s.attr)) != 0) return rc;
  s.attrMade = true;
  // `none` becomes the child's mask, so it starts with nothing blocked; `defaults` starts empty
  // and gains either every signal or just the listed ones.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  if (o.allSignalsDefault) sigfillset(&defaults);
  for (int sig : o.defaultSignals) sigaddset(&defaults, sig);
  // The chain stops at the first add or set that fails, leaving its error in rc. closeFrom3 and
  // newProcessGroup add their step only when set, because && skips the call otherwise. The
  // redirections are added before the close from 3, and file actions run in the order they were
  // added.
  if ((rc = redirect(s.actions, o.stdinFd, 0)) != 0 || (rc = redirect(s.actions, o.stdoutFd, 1)) != 0 ||
      (rc = redirect(s.actions, o.stderrFd, 2)) != 0 ||
      (o.closeFrom3 && (rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) ||
      (rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) != 0 ||
      (o.newProcessGroup && (rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0)) {
    return rc;
  }
  // The mask and default set above take effect only with these flags; setpgroup(0) makes the
  // child's own pid its group id only under POSIX_SPAWN_SETPGROUP.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  return posix_spawnattr_setflags(&s.attr, flags);
}

// The pointers borrow from `texts`, so that vector must outlive the spawn call; the trailing
// nullptr ends the array as exec requires.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

SysResult<pid_t> Spawn(const SpawnOptions& o) {
  // An explicit file wins, then argv[0]; with an empty argv the name is empty and the next line
  // rejects it with EINVAL before any set-up.
  const std::string file = !o.file.empty() ? o.file : o.argv.empty() ? std::string() : o.argv[0];
  if (o.argv.empty() || file.empty()) return std::unexpected(SysFailure{"fork/exec", file, EINVAL});
  Setup setup;
  if (const int rc = prepare(setup, o); rc != 0) return std::unexpected(SysFailure{"spawn", file, rc});
  std::vector<char*> argv = pointers(o.argv);
  std::vector<char*> envp;
  if (o.env) envp = pointers(*o.env);
  char** env = o.env ? envp.data() : environ;
  pid_t pid = -1;
  // A name with a slash, e.g. "./tool", is used as a path even when searchPath is set; "tool"
  // alone is looked up on PATH.
  const bool search = o.searchPath && file.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                        : ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(SysFailure{"fork/exec", file, rc});
  return pid;
}

std::expected<int, int> WaitFor(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other waitpid failure, such as ECHILD, returns that errno.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

// Example: a child that exits with 3 gives "exit status 3"; a child killed by a signal gives
// "signal: " plus the signal's description with its first letter lower-cased.
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return Format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigdescr_np, unlike strsignal, is safe on any thread.
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name ? name : Format("signal %d", WTERMSIG(status));
    // The empty check guards text[0]; only the first character changes.
    if (!text.empty()) text[0] = ToLowerAscii(text[0]);
    return "signal: " + text;
  }
  // Any status that is neither an exit nor a kill by a signal, e.g. a stop, shows its raw number.
  return Format("wait status %d", status);
}

Error NotFoundInPath(std::string_view file) {
  return Error(Format("exec: %q: executable file not found in $PATH", file));
}

}  // namespace zelvo::posix
