#include "zelvo-agent-ctl/agent_conn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "lib/secsh/agent/agent-frame.h"
#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {

Result<AgentConnection> AgentConnection::Connect(const std::string& path) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(what + ": connect: invalid argument");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Close-on-exec: the SSH client started later must not inherit the connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(what + ": socket: " + ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(what + ": connect: " + ErrnoText(err));
  }
  return AgentConnection(fd);
}

AgentConnection::AgentConnection(int fd) : fd_(fd) {}

AgentConnection::~AgentConnection() {
  if (fd_ >= 0) ::close(fd_);
}

AgentConnection::AgentConnection(AgentConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

namespace {

Status writeAll(int fd, const secsh::Bytes& frame) {
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write: " + ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<Reply> AgentConnection::Exchange(uint8_t type, const secsh::Bytes& payload,
                                        std::initializer_list<uint8_t> expected, const ExchangeTexts& texts) {
  secsh::Bytes frame;
  frame.reserve(payload.size() + 5);
  secsh::AppendUint32(frame, static_cast<uint32_t>(payload.size() + 1));
  frame.push_back(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (auto st = writeAll(fd_, frame); !st) return Fail(st.error());

  agent::FdStream stream(fd_);
  auto body = agent::ReadMessage(buffer_, stream);
  if (!body) return Fail(body.error());
  auto reply_type = body->ReadByte();
  if (!reply_type) return Fail(reply_type.error());
  if (*reply_type == 5) {
    auto message = secsh::DecodeDataView(*body);
    if (!message || message->empty()) return Fail(std::string(texts.failure));
    return Fail(std::string(secsh::AsText(*message)));
  }
  if (std::find(expected.begin(), expected.end(), *reply_type) == expected.end()) {
    return Fail(Format(texts.unexpected, static_cast<unsigned>(*reply_type)));
  }
  return Reply{*reply_type, *body};
}

Status AgentConnection::CheckPeerIsOwnerOrRoot() const {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail("Failed to check the agent's user: " + ErrnoText(errno));
  }
  if (cred.uid != ::getuid() && cred.uid != 0) {
    return Fail(Format("Refusing to change the configuration: the agent at SSH_AUTH_SOCK runs as user %d, not as %d",
                       cred.uid, ::getuid()));
  }
  return {};
}

}  // namespace zelvo::ctl
