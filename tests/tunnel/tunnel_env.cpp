/*
 * Builds the world for tunnel tests: a fake server, a private sshd with a fresh user key, agent
 * clients logged in to the fake server, and an agent proxy listening on proxy.sock in the test
 * directory. With tunnel set, ssh reaches the proxy through nc_ as its ProxyCommand. Start returns
 * an empty string on success, else the reason, and a missing tool also sets skip_. The destructor
 * tears the pieces down in a fixed order.
 */
#include "tests/tunnel/tunnel_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "lib/base/diaglog.h"
#include "lib/base/task-pool.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/agent/proxyconn/proxy-connection.h"
#include "lib/utils/eventloop/event-loop.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/fake-server/agent_clients.h"
#include "zelvo-agent-unix/proxy/agent-proxy.h"

namespace zelvo::testing {

using namespace std::chrono_literals;

// The proxy is shut down and its connections closed before it is destroyed, and before the pool
// and loop it was given.
TunnelEnv::~TunnelEnv() {
  if (proxy_) {
    proxy_->Shutdown();
    proxy_->CloseConnections();
    proxy_.reset();
  }
  // The pool before the loop that its calls answer on.
  calls_.reset();
  loop_.reset();
}

std::string TunnelEnv::Start(const std::string& ncPath) {
  nc_ = ncPath;
  // The tools are checked before anything starts, so a machine without one skips instead of
  // failing; the same text is returned.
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
  auto listener = posix::ListenUnix(sock_);
  if (!listener) return "proxy socket";
  const int lfd = *listener;
  auto io = agent::TunnelIo::Start();
  // lfd is a plain descriptor until NewAgentProxy takes it, so each early return before that
  // closes it.
  if (!io) {
    close(lfd);
    return "tunnel io: " + io.error().Message();
  }
  io_ = std::move(*io);
  auto loop = eventloop::EventLoop::Start();
  auto calls = TaskPool::Start("server call task", 4, 256);
  if (!loop || !calls) {
    close(lfd);
    return "event loop or server-call pool";
  }
  loop_ = std::move(*loop);
  calls_ = std::move(*calls);
  proxy_ = daemon::NewAgentProxy(lfd, sock_, rest_, io_, loop_, calls_);
  if (auto serving = proxy_->Start(); !serving) return "proxy: " + serving.error().Message();
  return "";
}

bool TunnelEnv::Control(const std::string& service, const std::string& body) {
  return fake_->Control(service, body).has_value();
}

bool TunnelEnv::startSshd() {
  // The user key has no passphrase because ssh runs with BatchMode, and its public half becomes
  // the only authorized key.
  if (RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path("user_key")}).exit_code != 0) return false;
  WriteFile(Path("authorized_keys"), ReadFile(Path("user_key.pub")));
  // FreePort's port is only free at the moment it is checked; if sshd cannot bind it, Start's port
  // wait times out and returns a reason.
  sshPort_ = FreePort();
  // Runs the sftp subsystem inside sshd, so sftp-based transfers need no separate server program.
  return sshd_.Start(dir_.Path(), sshPort_, {"Subsystem sftp internal-sftp"}).empty();
}

// These options ignore the user's ssh configuration, agent and known hosts, so only user_key is
// offered. With `tunnel`, ssh connects through nc_ with -x and the proxy socket, and %h %p are
// ssh's own target host and port.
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
