/*
 * Wraps the agent library's client so that a test sends a body with its type byte first and gets
 * back the reply's Rest() bytes. Call and PeerClosed only act after a successful Connect.
 * ParseIdentities and StatusTexts read those reply bodies with the wire Reader.
 */
#include "tests/integration/agent_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "lib/secsh/agent/agent-protocol.h"

namespace zelvo::itest {

Status AgentConn::Connect(const std::string& socket_path) {
  auto client = agent::AgentClient::Connect(socket_path, 256 * 1024);
  if (!client) return Fail(client.error());
  client_.emplace(std::move(*client));
  return {};
}

Result<Bytes> AgentConn::Call(const Bytes& body) {
  if (!client_) return Fail("not connected");
  if (body.empty()) return Fail("empty request");
  // body[0] becomes the frame's type and the rest is copied raw, so a one-byte body sends a frame
  // with only its type.
  const ByteView payload = ByteView(body).subspan(1);
  auto reply = client_->Call(agent::FrameBuilder(body[0]).Raw(payload).Finish());
  if (!reply) return Fail(reply.error());
  return Bytes(reply->Rest().begin(), reply->Rest().end());
}

bool AgentConn::PeerClosed() {
  if (!client_) return false;
  pollfd p{client_->Fd(), POLLIN, 0};
  // Waits up to 2000 ms; a timeout or a poll error counts as not closed.
  if (poll(&p, 1, 2000) <= 0) return false;
  char c;
  // MSG_PEEK leaves any pending byte for the next Call; only a read of 0 bytes, end of stream,
  // counts as closed.
  return recv(client_->Fd(), &c, 1, MSG_PEEK) == 0;
}

Result<std::vector<Identity>> ParseIdentities(const Bytes& reply) {
  secsh::Reader in(reply);
  auto type = in.ReadByte();
  if (!type) return Fail(type.error());
  if (*type != agent::SSH2_AGENT_IDENTITIES_ANSWER) return Fail("not an identities answer");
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
  // Extra bytes after the counted identities fail the parse, so a count that is too low is caught.
  if (!in.Empty()) return Fail("trailing bytes");
  return out;
}

std::vector<std::string> StatusTexts(const Bytes& reply) {
  std::vector<std::string> out;
  secsh::Reader in(reply);
  (void)in.ReadByte();
  while (!in.Empty()) {
    auto s = secsh::DecodeDataView(in);
    // Stops at the first string that does not decode and keeps the texts read so far; the type
    // byte is never checked.
    if (!s) break;
    out.emplace_back(secsh::AsText(*s));
  }
  return out;
}

}  // namespace zelvo::itest
