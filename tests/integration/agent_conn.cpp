#include "tests/integration/agent_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/secsh/agent/agent-frame.h"

namespace zelvo::itest {

AgentConn::~AgentConn() {
  if (fd_ >= 0) close(fd_);
}

Status AgentConn::Connect(const std::string& socket_path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<secsh::Bytes> AgentConn::Call(const secsh::Bytes& body) {
  secsh::Bytes frame;
  secsh::AppendUint32(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  size_t off = 0;
  while (off < frame.size()) {
    const ssize_t n = send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return Fail(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  agent::FdStream in(fd_);
  auto reply = agent::ReadMessage(buf_, in);
  if (!reply) return Fail(reply.error());
  return secsh::Bytes(reply->Rest().begin(), reply->Rest().end());
}

bool AgentConn::PeerClosed() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  char c;
  return recv(fd_, &c, 1, MSG_PEEK) == 0;
}

Result<std::vector<Identity>> ParseIdentities(const secsh::Bytes& reply) {
  secsh::Reader in(reply);
  auto type = in.ReadByte();
  if (!type) return Fail(type.error());
  if (*type != 12) return Fail("not an identities answer");
  auto count = in.ReadUint32();
  if (!count) return Fail(count.error());
  std::vector<Identity> out;
  for (uint32_t i = 0; i < *count; ++i) {
    auto blob = secsh::DecodeData(in);
    if (!blob) return Fail(blob.error());
    auto comment = secsh::DecodeData(in);
    if (!comment) return Fail(comment.error());
    out.push_back({std::move(*blob), std::string(comment->begin(), comment->end())});
  }
  if (!in.Empty()) return Fail("trailing bytes");
  return out;
}

}  // namespace zelvo::itest
