/*
 * Builds agent frames in one growing buffer. The constructor reserves four placeholder bytes for
 * the length and writes the type byte, the append methods grow the payload, and Finish writes the
 * big-endian length over the placeholders and moves the buffer out. The Encode functions are fixed
 * chains of these calls.
 */
#include "lib/secsh/agent/agent-protocol.h"

namespace zelvo::agent {

FrameBuilder::FrameBuilder(uint8_t type) {
  out_.reserve(64);
  // The four zero bytes hold the place of the length until Finish writes it, so the type byte
  // lands at index 4.
  out_.resize(4);
  out_.push_back(type);
}

FrameBuilder& FrameBuilder::Byte(uint8_t b) {
  out_.push_back(b);
  return *this;
}

FrameBuilder& FrameBuilder::Uint32(uint32_t v) {
  secsh::AppendUint32(out_, v);
  return *this;
}

FrameBuilder& FrameBuilder::String(ByteView s) {
  secsh::EncodeData(out_, s);
  return *this;
}

FrameBuilder& FrameBuilder::Raw(ByteView b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Bytes FrameBuilder::Finish() {
  // Counts everything after the length field, the type byte included, so a frame with no payload
  // gets length 1.
  const auto length = static_cast<uint32_t>(out_.size() - 4);
  out_[0] = static_cast<uint8_t>(length >> 24);
  out_[1] = static_cast<uint8_t>(length >> 16);
  out_[2] = static_cast<uint8_t>(length >> 8);
  out_[3] = static_cast<uint8_t>(length);
  return std::move(out_);
}

Bytes EncodeAgentFailure(std::string_view text) {
  FrameBuilder f(SSH_AGENT_FAILURE);
  if (!text.empty()) f.String(text);
  return f.Finish();
}

Bytes EncodeAgentSuccess(std::string_view text) { return FrameBuilder(SSH_AGENT_SUCCESS).String(text).Finish(); }

Bytes EncodeLoginChallengeRequest(std::string_view instruction, std::string_view challenge, bool echo) {
  return FrameBuilder(SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST).String(instruction).String(challenge).Flag(echo).Finish();
}

Bytes EncodeSignResponse(ByteView signature_blob) {
  return FrameBuilder(SSH2_AGENT_SIGN_RESPONSE).String(signature_blob).Finish();
}

}  // namespace zelvo::agent
