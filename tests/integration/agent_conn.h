#pragma once
// A raw agent-protocol client over a UNIX socket for the integration tests:
// send a request body, read the reply frame's body.

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::itest {

class AgentConn {
 public:
  AgentConn() = default;
  ~AgentConn();
  AgentConn(const AgentConn&) = delete;
  AgentConn& operator=(const AgentConn&) = delete;

  Status Connect(const std::string& socket_path);
  // Writes one frame with `body` (type byte first) and returns the reply body.
  Result<secsh::Bytes> Call(const secsh::Bytes& body);
  // True when the peer has closed (a read returns end of stream within a short wait).
  bool PeerClosed();

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(256 * 1024);
};

// One identity of an identities answer.
struct Identity {
  secsh::Bytes blob;
  std::string comment;
};
// Parses a reply body of type 12.
Result<std::vector<Identity>> ParseIdentities(const secsh::Bytes& reply);

}  // namespace zelvo::itest
