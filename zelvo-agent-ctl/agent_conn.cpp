/*
 * Implements the agent connection's dial, its one request-reply exchange and its peer check.
 * Exchange frames the request, wipes the frame once it is sent, then sorts the reply: a failure
 * reply becomes an error with the agent's message or the caller's fallback text, a type outside
 * the expected set becomes an error naming the type, and any other reply is returned with its
 * reader past the type byte.
 */
#include "zelvo-agent-ctl/agent_conn.h"

#include <unistd.h>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/secure-wipe.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/unix-socket.h"
#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {

Result<AgentConnection> AgentConnection::Connect(const std::string& path) {
  auto client = agent::AgentClient::Connect(path, agent::kFrameBufferSize, kDialLimit);
  if (!client) return Fail(client.error());
  return AgentConnection(std::move(*client));
}

Result<Reply> AgentConnection::Exchange(uint8_t type, const Bytes& payload, std::initializer_list<uint8_t> expected,
                                        const ExchangeTexts& texts) {
  Bytes frame = agent::FrameBuilder(type).Raw(payload).Finish();
  auto body = client_.Call(frame);
  // The payload may carry a password or an answer, which the callers wipe.
  SecureWipe(frame);
  if (!body) return Fail(body.error());
  auto reply_type = body->ReadByte();
  if (!reply_type) return Fail(reply_type.error());
  // A failure reply whose message cannot be decoded, or is empty, falls back to texts.failure.
  if (*reply_type == agent::SSH_AGENT_FAILURE) {
    auto message = secsh::DecodeDataView(*body);
    if (!message || message->empty()) return Fail(std::string(texts.failure));
    return Fail(std::string(secsh::AsText(*message)));
  }
  // E.g. expected {5, 6} and a reply of type 12: Format fills texts.unexpected with 12.
  if (std::find(expected.begin(), expected.end(), *reply_type) == expected.end()) {
    return Fail(Format(texts.unexpected, static_cast<unsigned>(*reply_type)));
  }
  return Reply{*reply_type, *body};
}

Status AgentConnection::CheckPeerIsOwnerOrRoot() const {
  auto peer = posix::PeerCredentials(client_.Fd());
  if (!peer) return Fail("Failed to check the agent's user: " + posix::ErrnoText(peer.error()));
  if (!posix::PeerIsUserOrRoot(*peer)) {
    return Fail(Format("Refusing to change the configuration: the agent at SSH_AUTH_SOCK runs as user %d, not as %d",
                       peer->uid, ::geteuid()));
  }
  return {};
}

}  // namespace zelvo::ctl
