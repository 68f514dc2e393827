#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/secsh/agent/agent-client.h"
#include "lib/secsh/agent/agent-frame.h"

namespace zelvo::agent {

namespace {

// The system's text for an errno value, starting in lower case as it follows
// a colon in our messages.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status writeAll(int fd, secsh::ByteView frame) {
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write: " + errnoText(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<AgentClient> AgentClient::Connect(const std::string& path, size_t reply_limit) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(what + ": connect: invalid argument");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(what + ": socket: " + errnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(what + ": connect: " + errnoText(err));
  }
  return AgentClient(fd, reply_limit);
}

AgentClient::AgentClient(int fd, size_t reply_limit) : fd_(fd), buffer_(reply_limit) {}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

AgentClient::AgentClient(AgentClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Result<secsh::Reader> AgentClient::Call(secsh::ByteView frame) {
  if (auto st = writeAll(fd_, frame); !st) return Fail(st.error());
  FdStream stream(fd_);
  return ReadMessage(buffer_, stream);
}

}  // namespace zelvo::agent
