#pragma once
// The control program's one connection to the agent socket and the request
// exchange every agent request follows: one whole frame out, one reply frame
// in, failure replies and unexpected reply types turned into errors.
//
// Owns its socket; not copyable, movable. One thread.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::ctl {

// How long a dial waits while the agent's listen queue is full, as zelvo-nc
// waits: an agent that takes no connection for this long counts as none.
constexpr std::chrono::seconds kDialLimit{10};

// The texts of one operation's exchange.
struct ExchangeTexts {
  std::string_view failure;     // a failure reply without a usable message
  std::string_view unexpected;  // another reply type; "%d" is the type
};

// A reply of an expected type, its reader positioned after the type byte.
// The reader points into the connection's buffer: valid until the next request.
struct Reply {
  uint8_t type;
  secsh::Reader body;
};

class AgentConnection {
 public:
  // Connects to the UNIX-domain stream socket at `path`, giving up after
  // kDialLimit on a listener that never takes the connection; the error reads
  // "dial unix PATH: connect: <cause>" ("i/o timeout" past the limit).
  static Result<AgentConnection> Connect(const std::string& path);
  // Takes ownership of a connected descriptor.
  explicit AgentConnection(int fd) : client_(fd, agent::kFrameBufferSize) {}

  // Sends the request (type byte, then payload) in one frame and reads the
  // reply; a reply of a type in `expected` is returned.
  Result<Reply> Exchange(uint8_t type, const Bytes& payload, std::initializer_list<uint8_t> expected,
                         const ExchangeTexts& texts);

  // Fails unless the process at the other end runs as this user or as root.
  Status CheckPeerIsOwnerOrRoot() const;

 private:
  explicit AgentConnection(agent::AgentClient client) : client_(std::move(client)) {}

  agent::AgentClient client_;
};

}  // namespace zelvo::ctl
