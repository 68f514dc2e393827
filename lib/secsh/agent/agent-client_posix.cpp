/*
 * Connect dials the socket and wraps the descriptor. Each Call sends the whole frame, then reads
 * one reply into the reply_limit-sized buffer made at construction.
 */
#include <unistd.h>

#include <utility>

#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/agent/agent-frame.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"

namespace zelvo::agent {

Result<AgentClient> AgentClient::Connect(const std::string& path, size_t reply_limit,
                                         std::chrono::milliseconds dial_limit) {
  auto fd = posix::DialUnix(path, dial_limit);
  if (!fd) return Fail(posix::DialFailureText(fd.error()));
  return AgentClient(*fd, reply_limit);
}

AgentClient::AgentClient(int fd, size_t reply_limit) : fd_(fd), buffer_(reply_limit) {}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from client is left with -1, so its destructor closes nothing and the descriptor is
// closed once.
AgentClient::AgentClient(AgentClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Result<secsh::Reader> AgentClient::Call(ByteView frame) {
  if (const int err = posix::SendAll(fd_, secsh::AsText(frame)); err != 0) {
    return Fail("write: " + posix::ErrnoText(err));
  }
  FdStream stream(fd_);
  return ReadMessage(buffer_, stream);
}

}  // namespace zelvo::agent
