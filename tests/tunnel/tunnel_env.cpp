#include "tests/tunnel/tunnel_env.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "tests/fake-server/agent_clients.h"
#include "zelvo-agent-unix/proxy/agent-proxy.h"

namespace zelvo::testing {

using namespace std::chrono_literals;

TunnelEnv::~TunnelEnv() {
  if (proxy_) {
    proxy_->Shutdown();
    serving_.join();
    proxy_->CloseConnections();
  }
}

std::string TunnelEnv::Start(const std::string& ncPath) {
  nc_ = ncPath;
  for (const char* tool : {"ssh", "scp", "ssh-keygen", "/usr/sbin/sshd", "/usr/bin/python3", "sha256sum"}) {
    if (!HaveTool(tool)) {
      skip_ = std::string(tool) + " is not installed";
      return skip_;
    }
  }
  diag::SetDiscard(true);
  auto started = FakeServer::Start();
  if (!started) return "fake server: " + started.error().Message();
  fake_ = std::move(*started);
  if (!startSshd()) return "sshd did not start: " + SshdLog();

  auto clients = LoggedInAgentClients(*fake_);
  if (!clients) return clients.error().Message();
  rest_ = clients->rest;  // it keeps the HTTPS and login clients it was made with
  if (!Control("sshproxy", R"({"reset": true, "default_target": "127.0.0.1:)" + std::to_string(sshPort_) + "\"}")) {
    return "the forwarder's target cannot be set";
  }

  sock_ = Path("proxy.sock");
  const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 64) != 0) {
    close(lfd);
    return "proxy socket";
  }
  auto io = agent::TunnelIo::Start();
  if (!io) {
    close(lfd);
    return "tunnel io: " + io.error().Message();
  }
  io_ = std::move(*io);
  proxy_ = daemon::NewAgentProxy(lfd, sock_, rest_, io_);
  serving_ = std::thread([p = proxy_] { p->Serve(); });
  return "";
}

bool TunnelEnv::Control(const std::string& service, const std::string& body) {
  return fake_->Control(service, body).has_value();
}

bool TunnelEnv::startSshd() {
  if (RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path("user_key")}).exit_code != 0) return false;
  WriteFile(Path("authorized_keys"), ReadFile(Path("user_key.pub")));
  sshPort_ = FreePort();
  return sshd_.Start(dir_.Path(), sshPort_, {"Subsystem sftp internal-sftp"}).empty();
}

std::vector<std::string> TunnelEnv::SshOptions(bool tunnel) const {
  std::vector<std::string> opts{"-F", "/dev/null",
                                "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "BatchMode=yes",
                                "-o", "IdentityAgent=none",
                                "-o", "IdentitiesOnly=yes",
                                "-o", "IdentityFile=" + Path("user_key"),
                                "-o", "LogLevel=ERROR"};
  if (tunnel) opts.insert(opts.end(), {"-o", "ProxyCommand=" + nc_ + " -x " + sock_ + " %h %p"});
  return opts;
}

std::string TunnelEnv::User() { return TestUserName(); }

}  // namespace zelvo::testing
