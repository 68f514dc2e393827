#pragma once
// The connection loop's hold on the agent proxy that serves the proxy socket:
// made once on the listening socket, re-pointed at each new REST client, told
// to close its tunnels on logout. Calls come under the daemon's state lock.

#include <memory>

#include "lib/secsh/agent/agent.h"

namespace zelvo::daemon {

struct ProxyLink;

// Makes the proxy on `listener` and starts its service task.
std::shared_ptr<ProxyLink> makeProxy(int listener, agent::RestClientPtr rest);
// Closes every tunnel and pending request, then uses `rest`.
void repointProxy(ProxyLink& proxy, agent::RestClientPtr rest);
// Closes every tunnel and pending request.
void closeProxyConnections(ProxyLink& proxy);

}  // namespace zelvo::daemon
