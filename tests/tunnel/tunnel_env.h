#pragma once
// A tunnel set-up for tests and benchmarks: the fake Zelvo server with its
// websocket forwarder pointed at a private sshd on 127.0.0.1, a user logged
// in, and an agent proxy served in this process on a UNIX socket.
//
// Not copyable; start and use from one thread. The destructor stops the
// proxy, sshd and the fake server by their PIDs.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fake-server/fake_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sshd.h"

namespace zelvo {
class TaskPool;
}
namespace zelvo::agent {
class AgentRestClient;
class TunnelIo;
}  // namespace zelvo::agent
namespace zelvo::eventloop {
class EventLoop;
}
namespace zelvo::daemon {
class AgentProxy;
}

namespace zelvo::testing {

class TunnelEnv {
 public:
  TunnelEnv() = default;
  ~TunnelEnv();
  TunnelEnv(const TunnelEnv&) = delete;
  TunnelEnv& operator=(const TunnelEnv&) = delete;

  // Empty when all is up; else why not. `Skip()` tells a missing tool.
  std::string Start(const std::string& ncPath);
  const std::string& Skip() const { return skip_; }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  int SshPort() const { return sshPort_; }
  const std::string& ProxySocket() const { return sock_; }
  FakeServer& Fake() { return *fake_; }
  const std::shared_ptr<agent::AgentRestClient>& Rest() const { return rest_; }
  // The io threads of the proxy's tunnels, for tunnels of the caller's own.
  const std::shared_ptr<agent::TunnelIo>& Io() const { return io_; }
  std::string SshdLog() const { return sshd_.Log(); }

  // POSTs a JSON object of knobs to one of the fake server's test services.
  bool Control(const std::string& service, const std::string& body);

  // ssh and scp options: the test's own key and known hosts, nothing of the
  // user's; with `tunnel`, the ProxyCommand through zelvo-nc.
  std::vector<std::string> SshOptions(bool tunnel) const;
  static std::string User();

 private:
  bool startSshd();

  TempDir dir_;
  std::unique_ptr<FakeServer> fake_;
  PrivateSshd sshd_;
  int sshPort_ = 0;
  std::string nc_;
  std::string sock_;
  std::string skip_;
  std::shared_ptr<agent::AgentRestClient> rest_;
  std::shared_ptr<agent::TunnelIo> io_;
  std::shared_ptr<eventloop::EventLoop> loop_;
  std::shared_ptr<TaskPool> calls_;
  std::shared_ptr<daemon::AgentProxy> proxy_;
};

}  // namespace zelvo::testing
