#pragma once
// The integration tests' side of the agent socket: the agent library's client
// with requests and replies as bodies (type byte first), as the tests write them.

#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::itest {

class AgentConn {
 public:
  Status Connect(const std::string& socket_path);
  // Sends `body` (type byte first) in one frame and returns the reply body.
  Result<Bytes> Call(const Bytes& body);
  // True when the peer has closed (a read returns end of stream within a short wait).
  bool PeerClosed();

 private:
  std::optional<agent::AgentClient> client_;
};

// One identity of an identities answer.
struct Identity {
  Bytes blob;
  std::string comment;
};
// Parses a reply body of type 12.
Result<std::vector<Identity>> ParseIdentities(const Bytes& reply);
// The texts of a status answer (type byte, then SSH strings).
std::vector<std::string> StatusTexts(const Bytes& reply);

}  // namespace zelvo::itest
