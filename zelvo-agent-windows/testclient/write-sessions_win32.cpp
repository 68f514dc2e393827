// Writes the PuTTY saved sessions of the given targets with the tray agent's
// own rewrite, as the login flow does after a login, so that tests can open
// them with PuTTY's clients.
//
//   zelvo-write-sessions USER HOST [USER HOST]...
//
// Status 0 when the sessions key could be written, 1 otherwise, 2 for bad
// arguments.

#include <cstdio>
#include <vector>

#include "zelvo-agent-windows/core/putty-settings.h"
#include "zelvo-agent-windows/registry_win32.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fputs("usage: zelvo-write-sessions USER HOST [USER HOST]...\n", stderr);
    return 2;
  }
  zelvo::agent::TargetHost host;
  for (int i = 1; i + 1 < argc; i += 2) {
    zelvo::agent::TargetService service;
    service.UserName = argv[i];
    service.HostName = argv[i + 1];
    host.TargetServices.push_back(service);
  }
  auto st = zelvo::winagent::initZelvoSessionRegistry(zelvo::winagent::CurrentUserRegistry(), {host});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
