// zelvo-agent for tests: each SIGUSR1 makes the daemon's next task start fail
// as a process at its thread limit sees it, and says so on standard error
// once the refusal is armed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "lib/base/task.h"
#include "zelvo-agent-unix/daemon-main.h"

int main(int argc, char** argv) {
  // One task takes SIGUSR1 with sigwait, so the refusal is armed at once
  // whichever thread the signal would have interrupted: under ThreadSanitizer
  // a handler runs only once that thread reaches a point the runtime deems
  // safe, which a thread blocked in a server call may not reach for seconds.
  // Every thread blocks SIGUSR1, and the stop signals as the daemon blocks
  // them, so that those reach the daemon's own signal task.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const bool started = zelvo::StartTask("refusal signal task", [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      zelvo::FailNextTaskStart();
      static constexpr char kArmed[] = "next task start refused\n";
      (void)!::write(STDERR_FILENO, kArmed, sizeof kArmed - 1);
    }
  });
  if (!started) {
    std::fputs("cannot start the refusal signal task\n", stderr);
    return 1;
  }
  return zelvo::daemon::Main(argc, argv);
}
