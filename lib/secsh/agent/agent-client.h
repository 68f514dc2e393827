#pragma once
// The client end of an agent socket, as every agent client uses it: connect,
// then for each request one whole frame out and the reply frame in.
//
// Owns its descriptor, which is close-on-exec so that programs the caller
// starts later do not inherit the connection. Movable, not copyable; one
// thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::agent {

class AgentClient {
 public:
  // Connects to the UNIX-domain stream socket at `path`, waiting at most
  // `dial_limit` for a listener whose queue is full; a reply body longer than
  // `reply_limit` fails its call with "Message too long". The error reads
  // "dial unix PATH: connect: <cause>" (a path too long for a socket address
  // is "invalid argument", a dial past its limit "i/o timeout").
  static Result<AgentClient> Connect(const std::string& path, size_t reply_limit,
                                     std::chrono::milliseconds dial_limit = std::chrono::milliseconds::max());
  // Takes ownership of a connected descriptor.
  AgentClient(int fd, size_t reply_limit);
  ~AgentClient();
  AgentClient(AgentClient&& other) noexcept;
  AgentClient& operator=(AgentClient&&) = delete;
  AgentClient(const AgentClient&) = delete;

  // Writes `frame` (length, type, payload, as FrameBuilder makes it) whole and
  // reads one reply frame. The reader over the reply body (type byte first)
  // points into the client's buffer: valid until the next call. Errors: a
  // failed write as "write: <cause>", then those of ReadMessage.
  Result<secsh::Reader> Call(ByteView frame);

  // The connected descriptor, for checks of the peer; the client keeps it.
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
};

}  // namespace zelvo::agent
