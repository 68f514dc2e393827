// zelvo-agent for tests: the sync of an AWS credentials rewrite's temporary
// file (named or not yet named) never returns, as on a storage that hangs,
// so the end of the process finds the rewrite under way. It says so on
// standard error once held.

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "zelvo-agent-unix/daemon-main.h"

// True for a file that has no name yet (O_TMPFILE: "#inode (deleted)") in a
// folder that holds a credentials file: a rewrite of it.
static bool unnamedBeside(const char* target, const char* name) {
  const size_t n = std::strlen(name);
  if (name[0] != '#' || n < 10 || std::strcmp(name + n - 10, " (deleted)") != 0) return false;
  char beside[PATH_MAX + 16];
  std::snprintf(beside, sizeof beside, "%.*scredentials", static_cast<int>(name - target), target);
  return ::access(beside, F_OK) == 0;
}

// Every fsync of the daemon comes here: the program's own definition is the
// one its code and libraries link to.
extern "C" int fsync(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* name = std::strrchr(target, '/');
    name = name ? name + 1 : target;
    if (std::strncmp(name, "credentials.zelvo-", 18) == 0 || unnamedBeside(target, name)) {
      char said[PATH_MAX + 32];
      const int len = std::snprintf(said, sizeof said, "sync of %s held\n", name);
      (void)!::write(STDERR_FILENO, said, static_cast<size_t>(len));
      for (;;) ::pause();
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int main(int argc, char** argv) { return zelvo::daemon::Main(argc, argv); }
