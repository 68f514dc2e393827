// zelvo-agent for tests: each SIGUSR1 makes the daemon's next task start fail
// as a process at its thread limit sees it, and says so on standard error
// once the refusal is armed.

#include <signal.h>
#include <unistd.h>

#include "lib/base/task.h"
#include "zelvo-agent-unix/daemon-main.h"

namespace {

void refuseNextStart(int) {
  zelvo::FailNextTaskStart();
  static constexpr char kArmed[] = "next task start refused\n";
  (void)!::write(STDERR_FILENO, kArmed, sizeof kArmed - 1);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = refuseNextStart;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
  return zelvo::daemon::Main(argc, argv);
}
