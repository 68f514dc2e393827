#include "zelvo-agent-unix/proxy-link.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <thread>

#include "zelvo-agent-unix/proxy/agent-proxy.h"

namespace zelvo::daemon {

struct ProxyLink {
  std::shared_ptr<AgentProxy> proxy;
};

namespace {

// The path the listener is bound to, for the proxy's log line.
std::string boundPath(int listener) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return "";
  return std::string(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
}

}  // namespace

std::shared_ptr<ProxyLink> makeProxy(int listener, agent::RestClientPtr rest) {
  auto proxy = NewAgentProxy(listener, boundPath(listener), std::move(rest));
  // The service lives as long as the process; its result is not used.
  std::thread([proxy] { proxy->Serve(); }).detach();
  return std::make_shared<ProxyLink>(ProxyLink{std::move(proxy)});
}

void repointProxy(ProxyLink& link, agent::RestClientPtr rest) { link.proxy->SetRestClient(std::move(rest)); }

void closeProxyConnections(ProxyLink& link) { link.proxy->CloseConnections(); }

}  // namespace zelvo::daemon
