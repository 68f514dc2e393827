/*
 * Checks the encoders against exact byte sequences, covering empty and non-empty texts, both echo
 * values and frames with no payload. A second test shows that a length above 255 spreads over more
 * than one byte of the big-endian field.
 */
#include "lib/secsh/agent/agent-protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvo::agent {
namespace {

struct EncodeCase {
  std::string name;
  Bytes got;
  Bytes want;
};

TEST(AgentProtocol, EncodersAreByteExact) {
  // Each expected length counts the type byte and the payload: "failure with text" is 1 + (4 + 2)
  // = 7, and the bare replies are 1.
  const std::vector<EncodeCase> cases = {
      {"bare failure", EncodeAgentFailure(""), {0, 0, 0, 1, 5}},
      {"failure with text", EncodeAgentFailure("no"), {0, 0, 0, 7, 5, 0, 0, 0, 2, 'n', 'o'}},
      {"empty success", EncodeAgentSuccess(""), {0, 0, 0, 5, 6, 0, 0, 0, 0}},
      {"success with text", EncodeAgentSuccess("r1"), {0, 0, 0, 7, 6, 0, 0, 0, 2, 'r', '1'}},
      {"challenge, echo on",
       EncodeLoginChallengeRequest("i", "c?", true),
       {0, 0, 0, 13, 134, 0, 0, 0, 1, 'i', 0, 0, 0, 2, 'c', '?', 1}},
      {"challenge, echo off, empty texts",
       EncodeLoginChallengeRequest("", "", false),
       {0, 0, 0, 10, 134, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"sign response", EncodeSignResponse(Bytes{0xde, 0xad}), {0, 0, 0, 7, 14, 0, 0, 0, 2, 0xde, 0xad}},
      {"bare roles reply", FrameBuilder(SSH2_AGENTC_ROLES_RESPONSE).Finish(), {0, 0, 0, 1, 0x89}},
      {"bare AWS roles reply", FrameBuilder(SSH2_AGENTC_AWS_ROLES_RESPONSE).Finish(), {0, 0, 0, 1, 0x92}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// A long text gets a length field of more than one byte.
TEST(AgentProtocol, LengthFieldIsBigEndian) {
  const std::string text(300, 'x');
  const Bytes f = EncodeAgentFailure(text);
  ASSERT_EQ(f.size(), 4u + 1 + 4 + 300);
  // The frame length is 1 + 4 + 300 = 305, which is 0x0131, while the text's own length field
  // holds 300, which is 0x012c, at bytes 5 to 8.
  EXPECT_EQ((Bytes{f[0], f[1], f[2], f[3]}), (Bytes{0, 0, 0x01, 0x31}));
  EXPECT_EQ((Bytes{f[5], f[6], f[7], f[8]}), (Bytes{0, 0, 0x01, 0x2c}));
}

}  // namespace
}  // namespace zelvo::agent
