/*
 * Holds the Pageant channel's transport checks and its one-request exchange over a mapped view.
 * processMessage reads the length once and copies the body, then runs the handler's prepare and
 * serve, and writes the reply at offset 0 only when it fits. loginCheck and agentMessageLoop are
 * what a handler's prepare and serve call, and agentMessageLoop applies replyLengthCheck. Each
 * error function returns the same static object on every call, so callers and tests can compare
 * errors by identity.
 */
#include "zelvo-agent-windows/core/pageant.h"

#include <algorithm>
#include <cstring>

#include "lib/base/diaglog.h"

namespace zelvo::winagent {

const Error& ErrTooLongMessage() {
  static const Error err("Too long message");
  return err;
}

const Error& ErrTooShortReplyMessage() {
  static const Error err("Too short reply message");
  return err;
}

const Error& ErrTooLongReplyMessage() {
  static const Error err("Too long reply message");
  return err;
}

// For the 16 bytes "PageantRequest1" plus a NUL, the name is the first 15 bytes. Data passed
// without its NUL loses its last character instead.
std::optional<std::string> copyDataMappingName(uint64_t data_id, ByteView data) {
  if (data_id != kAgentCopyDataId) {
    diag::Printf("Invalid data ID: %x", data_id);
    return std::nullopt;
  }
  if (data.empty()) return std::nullopt;
  // The last byte is dropped unchecked, taken as the closing NUL.
  ByteView name = data.first(data.size() - 1);
  if (std::find(name.begin(), name.end(), uint8_t{0}) != name.end()) return std::nullopt;
  return std::string(name.begin(), name.end());
}

void logInvalidOwner(std::string_view owner, std::string_view user_sid, std::string_view default_sid) {
  diag::Printf("Message from invalid user\n");
  diag::Printf("mapOwner:    %s\n", owner);
  diag::Printf("userSID:     %s\n", user_sid);
  diag::Printf("defaultSID:  %s\n", default_sid);
}

Status processMessage(std::span<uint8_t> view, const PageantHandler& handler) {
  // A view too short for the length field gets the same "Too long message" error as an oversized
  // length.
  if (view.size() < 4) return Fail(ErrTooLongMessage());
  // One read of the length and one copy of the body: the client may rewrite
  // the mapping while the request is being served.
  uint8_t length_bytes[4];
  std::memcpy(length_bytes, view.data(), sizeof length_bytes);
  const uint32_t length = uint32_t{length_bytes[0]} << 24 | uint32_t{length_bytes[1]} << 16 |
                          uint32_t{length_bytes[2]} << 8 | uint32_t{length_bytes[3]};
  // The view size is at least 4 here, so the subtraction cannot wrap, and nothing is ever added to
  // length. A 4096-byte view takes a body of at most 4092 bytes.
  if (length > kAgentMaxMessageLength || view.size() - 4 < length) return Fail(ErrTooLongMessage());
  Bytes body(length);
  // An empty vector's data() may be null, so a zero length copies nothing.
  if (length > 0) std::memcpy(body.data(), view.data() + 4, length);

  // Runs only after the request has passed its bounds, so a refused request never triggers the
  // login check.
  if (handler.prepare) handler.prepare();
  auto reply = handler.serve(secsh::Reader(body));
  if (!reply) return Fail(reply.error());
  // The reply is bounded by the whole view, not by the request's length. A 4097-byte reply into a
  // 4096-byte view is refused and the view is left untouched.
  if (reply->size() > view.size()) return Fail(ErrTooLongReplyMessage());
  if (!reply->empty()) std::memcpy(view.data(), reply->data(), reply->size());
  return {};
}

void loginCheck(agent::Agent& agent, const std::shared_ptr<api::TokenProvider>& current,
                const std::function<Status()>& login, const std::function<void(const Error&)>& show_error) {
  // The authorizer is null after a logout cleared it. The new one wraps current, so LoginStatus
  // below asks the current login client.
  auto authorizer = agent.GetAuthorizer();
  if (!authorizer) {
    authorizer = api::NewAgentAuthorizer(current);
    agent.SetAuthorizer(authorizer);
  }
  // Does nothing more when logged in. A failed login is only handed to show_error, and the caller
  // goes on to serve the request.
  if (api::LoginStatus(authorizer.get())) return;
  if (auto st = login(); !st) show_error(st.error());
}

// A library error is logged and returned unchanged; a successful reply must still pass
// replyLengthCheck before it is handed on.
Result<Bytes> agentMessageLoop(agent::Agent& agent, agent::Context& keyring, secsh::Reader body) {
  auto reply = agent.ProcessMessage(body, keyring, agent.GetAuthorizer());
  if (!reply) {
    diag::Printf("Failed to process message: %s\n", reply.error().Message());
    return reply;
  }
  if (auto st = replyLengthCheck(*reply); !st) return Fail(st.error());
  return reply;
}

// Accepts 5 to 8192 bytes, inclusive; a 4-byte frame has no type byte and is too short.
Status replyLengthCheck(const Bytes& reply) {
  if (reply.size() < kAgentMinReplyLength) return Fail(ErrTooShortReplyMessage());
  if (reply.size() > kAgentMaxMessageLength) return Fail(ErrTooLongReplyMessage());
  return {};
}

}  // namespace zelvo::winagent
