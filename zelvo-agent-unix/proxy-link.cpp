#include "zelvo-agent-unix/proxy-link.h"

namespace zelvo::daemon {

// Until the proxy service is linked in, the socket only listens: clients wait
// in its backlog and the REST client is kept for when it serves.
struct ProxyLink {
  int listener = -1;
  agent::RestClientPtr rest;
};

std::shared_ptr<ProxyLink> makeProxy(int listener, agent::RestClientPtr rest) {
  return std::make_shared<ProxyLink>(ProxyLink{listener, std::move(rest)});
}

void repointProxy(ProxyLink& proxy, agent::RestClientPtr rest) { proxy.rest = std::move(rest); }

void closeProxyConnections(ProxyLink&) {}

}  // namespace zelvo::daemon
