// Under Wine no Python runs: the Windows stage starts one fake server on the
// Linux side for the whole run and names it in the environment. Every
// FakeServer of a test is that server; the tests that need one of their own
// (other names, plain HTTP, extra options, a clean request log) stay on Unix.
#include <cstdlib>
#include <string_view>

#include "lib/base/format.h"
#include "tests/fake-server/fake_server.h"

namespace zelvo::testing {

Result<std::unique_ptr<FakeServer>> FakeServer::Start(const FakeServerOptions& options) {
  if (!options.dns_names.empty() || options.plain_http || !options.extra_args.empty()) {
    return Fail("the shared fake server takes no options");
  }
  const char* dir = std::getenv("ZELVO_FAKE_SERVER_DIR");
  const char* port = std::getenv("ZELVO_FAKE_SERVER_PORT");
  if (!dir || !*dir || !port || !*port) {
    return Fail("no shared fake server: ZELVO_FAKE_SERVER_DIR and ZELVO_FAKE_SERVER_PORT are not set");
  }
  std::unique_ptr<FakeServer> server(new FakeServer());
  server->dir_ = dir;
  server->port_ = std::atoi(port);
  if (server->port_ <= 0) return Fail(Format("bad ZELVO_FAKE_SERVER_PORT %q", std::string_view(port)));
  return server;
}

// The server belongs to the run, which stops it.
FakeServer::~FakeServer() = default;

}  // namespace zelvo::testing
