#pragma once
// Message numbers of the agent protocol and the frames the agent writes.
//
// A frame is a uint32 big-endian length (type byte plus payload), the type
// byte and the payload. 5 to 14 and 27 are the standard agent protocol's
// messages, 124 to 146 the suite's extension messages; the daemon's reload
// request 192 is not handled by the library. The encoders here are pure: they build the
// whole frame in one buffer and write no trace line (the operations of Agent
// add those).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/secsh/wire/wire.h"

namespace zelvo::agent {

inline constexpr uint8_t SSH_AGENT_FAILURE = 5;
inline constexpr uint8_t SSH_AGENT_SUCCESS = 6;
inline constexpr uint8_t SSH2_AGENTC_REQUEST_IDENTITIES = 11;
inline constexpr uint8_t SSH2_AGENT_IDENTITIES_ANSWER = 12;
inline constexpr uint8_t SSH2_AGENTC_SIGN_REQUEST = 13;
inline constexpr uint8_t SSH2_AGENT_SIGN_RESPONSE = 14;
inline constexpr uint8_t SSH_AGENTC_EXTENSION = 27;
inline constexpr uint8_t SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT = 124;
inline constexpr uint8_t SSH2_AGENTC_REQUEST_HEALTH_CHECK = 125;
inline constexpr uint8_t SSH2_AGENTC_LOGIN = 126;
inline constexpr uint8_t SSH2_AGENTC_LOGOUT = 127;
inline constexpr uint8_t SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST = 134;
inline constexpr uint8_t SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE = 135;
inline constexpr uint8_t SSH2_AGENTC_ROLES_REQUEST = 136;
inline constexpr uint8_t SSH2_AGENTC_ROLES_RESPONSE = 137;
inline constexpr uint8_t SSH2_AGENTC_SELECT_ROLE_REQUEST = 138;
inline constexpr uint8_t SSH2_AGENTC_TARGETS_REQUEST = 139;
inline constexpr uint8_t SSH2_AGENTC_TARGETS_RESPONSE = 140;
inline constexpr uint8_t SSH2_AGENTC_SELECT_TARGET_REQUEST = 141;
inline constexpr uint8_t SSH2_AGENTC_STATUS_REQUEST = 142;
inline constexpr uint8_t SSH2_AGENTC_STATUS_RESPONSE = 143;
inline constexpr uint8_t SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST = 144;
inline constexpr uint8_t SSH2_AGENTC_AWS_ROLES_REQUEST = 145;
inline constexpr uint8_t SSH2_AGENTC_AWS_ROLES_RESPONSE = 146;
inline constexpr uint8_t SSH2_AGENTC_RELOAD_REQUEST = 192;

// The most of an identities answer (reply 12) that SSH clients read:
// OpenSSH's ssh-add and ssh refuse a longer body (type byte, count and
// entries) or more identities whole, with "error fetching identities: invalid
// format", so an answer with more identities than fit lists none at all.
inline constexpr size_t kMaxIdentitiesAnswerBytes = 256 * 1024;
inline constexpr size_t kMaxIdentitiesAnswerEntries = 2048;

// Flag bits of a sign request; 512 wins when both are set.
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 4;

// Builds one frame in place: the length is patched in by Finish, so the
// payload is never copied.
class FrameBuilder {
 public:
  explicit FrameBuilder(uint8_t type);
  FrameBuilder& Byte(uint8_t b);
  FrameBuilder& Flag(bool b) { return Byte(b ? 1 : 0); }
  FrameBuilder& Uint32(uint32_t v);
  FrameBuilder& String(ByteView s);
  FrameBuilder& String(std::string_view s) { return String(secsh::AsBytes(s)); }
  // Raw bytes, already in wire form (identity entries).
  FrameBuilder& Raw(ByteView b);
  // The whole frame; the builder is left empty.
  Bytes Finish();

 private:
  Bytes out_;
};

// Reply 5: bare (00 00 00 01 05) when the text is empty, else with the text.
Bytes EncodeAgentFailure(std::string_view text);
// Reply 6: the text is always present, empty or not.
Bytes EncodeAgentSuccess(std::string_view text);
// Reply 134.
Bytes EncodeLoginChallengeRequest(std::string_view instruction, std::string_view challenge, bool echo);
// Reply 14 around an SSH signature blob.
Bytes EncodeSignResponse(ByteView signature_blob);

}  // namespace zelvo::agent
