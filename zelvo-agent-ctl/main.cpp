// zelvo-agent-ctl: drives a running zelvo-agent over its agent socket, one
// command a run.

#include <csignal>
#include <cstdio>

#include "zelvo-agent-ctl/ctl.h"

int main(int argc, char** argv) {
  // A closed output pipe must not end the program in the middle of a change
  // of the configuration file; write failures on the standard streams are
  // ignored instead.
  std::signal(SIGPIPE, SIG_IGN);
  zelvo::ctl::Console console = zelvo::ctl::StandardConsole();
  const int status = zelvo::ctl::Main(argc, argv, console);
  std::fflush(nullptr);
  return status;
}
