#include "tests/tunnel/tunnel_env.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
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

  https_ = agent::NewAgentHttpsClient(fake_->BaseURL(), "Zelvo-SSH-Agent/12.1");
  if (auto st = https_->AddRootCAFromFile(fake_->CaCertFile()); !st) return "CA: " + st.error().Message();
  oauth_ = agent::NewAgentOAUTHClient(https_, "zelvo-ui", "", "/oauth-callback", "S256");
  if (auto st = oauth_->Login("alice", "alice-password"); !st) return "login: " + st.error().Message();
  rest_ = agent::NewAgentRestClient(https_, oauth_);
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
  proxy_ = daemon::NewAgentProxy(lfd, sock_, rest_);
  serving_ = std::thread([p = proxy_] { p->Serve(); });
  return "";
}

bool TunnelEnv::Control(const std::string& service, const std::string& body) {
  http::Request req{"POST", fake_->BaseURL() + "/_test/" + service, {{"Content-Type", "application/json"}}, body};
  auto resp = https_->HttpsClient()->Do(req);
  return resp && resp->status_code == 200;
}

bool TunnelEnv::startSshd() {
  if (geteuid() == 0) mkdir("/run/sshd", 0755);  // privilege separation directory of a root sshd
  for (const char* key : {"host_key", "user_key"}) {
    if (RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path(key)}).exit_code != 0) return false;
  }
  WriteFile(Path("authorized_keys"), ReadFile(Path("user_key.pub")));
  sshPort_ = FreePort();
  WriteFile(Path("sshd_config"),
            "Port " + std::to_string(sshPort_) + "\nListenAddress 127.0.0.1\nHostKey " + Path("host_key") +
                "\nPidFile " + Path("sshd.pid") + "\nAuthorizedKeysFile " + Path("authorized_keys") +
                "\nPermitRootLogin yes\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nSubsystem sftp internal-sftp\n");
  if (!sshd_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", Path("sshd_config")}, Path("sshd.log"))) return false;
  return WaitForPort(sshPort_, 10s);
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

std::string TunnelEnv::User() {
  const char* u = std::getenv("USER");
  if (u && *u) return u;
  return geteuid() == 0 ? "root" : "nobody";
}

}  // namespace zelvo::testing
