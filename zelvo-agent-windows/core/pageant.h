#pragma once
// The Pageant channel's transport rules, over plain bytes: the copy-data
// request's identifier and mapping name, the owner rule, and one request
// served from a mapped view. The Windows side only opens the mapping, reads
// its owner and maps the view.
//
// The view is memory that the client shares and may change at any time: the
// request's length is read once, its body copied out once and parsed from the
// private copy, and the reply is built privately and copied in whole.
// Everything here runs on the agent's window thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent-keyring.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/wire/wire.h"

namespace zelvo::winagent {

// The copy-data identifier of an agent request.
inline constexpr uint64_t kAgentCopyDataId = 0x804E50BA;
// The longest request body, and the longest reply frame with its length field.
inline constexpr uint32_t kAgentMaxMessageLength = 8192;
// A reply frame holds at least its length field and type byte.
inline constexpr size_t kAgentMinReplyLength = 5;

// The mapping name of a copy-data request whose identifier is `data_id` and
// whose data (the name with its closing NUL) is `data`; none when the request
// is refused: a wrong identifier (logged), no data, or a NUL inside the name.
std::optional<std::string> copyDataMappingName(uint64_t data_id, ByteView data);

// The four log lines of a mapping whose owner is neither the agent's user
// SID nor its default SID, the SIDs in their text forms.
void logInvalidOwner(std::string_view owner, std::string_view user_sid, std::string_view default_sid);

// What serving a request needs of the agent: `prepare` runs the login check
// before the request is served (it may open a dialog and cannot fail), and
// `serve` turns the private copy of the body into a reply frame.
struct PageantHandler {
  std::function<void()> prepare;
  std::function<Result<Bytes>(secsh::Reader body)> serve;
};

// Serves the one request that lies in `view`. On success the reply frame
// replaces the request at offset 0; on error nothing is written.
Status processMessage(std::span<uint8_t> view, const PageantHandler& handler);

// The login check before a request is served: restores the stored
// authorizer over `current` (the current OAuth login client) when a logout
// cleared it, then runs `login` when the token provider reports no good
// login. An error of `login` goes to `show_error`; the request is served
// afterwards whatever the outcome.
void loginCheck(agent::Agent& agent, const std::shared_ptr<api::TokenProvider>& current,
                const std::function<Status()>& login, const std::function<void(const Error&)>& show_error);

// One call of the agent library for `body`, with the stored authorizer, and
// the reply-length check.
Result<Bytes> agentMessageLoop(agent::Agent& agent, agent::Context& keyring, secsh::Reader body);

// A reply frame the channel can hand back: at least its length field and
// type byte, at most kAgentMaxMessageLength bytes in all.
Status replyLengthCheck(const Bytes& reply);

const Error& ErrTooLongMessage();        // "Too long message"
const Error& ErrTooShortReplyMessage();  // "Too short reply message"
const Error& ErrTooLongReplyMessage();   // "Too long reply message"

}  // namespace zelvo::winagent
