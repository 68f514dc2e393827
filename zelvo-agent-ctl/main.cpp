// zelvo-agent-ctl: drives a running zelvo-agent over its agent socket, one
// command a run.

#include <cstdio>

#include "zelvo-agent-ctl/ctl.h"

int main(int argc, char** argv) {
  zelvo::ctl::Console console = zelvo::ctl::StandardConsole();
  const int status = zelvo::ctl::Main(argc, argv, console);
  std::fflush(nullptr);
  return status;
}
