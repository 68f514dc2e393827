// The Pageant channel over plain bytes: the copy-data checks, the refused-owner lines,
// the request and reply bounds in a mapped view, the private copy of the
// request, and the login check with a scripted token provider.

#include "zelvo-agent-windows/core/pageant.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-protocol.h"
#include "lib/secsh/ecdsa_private_key.h"

namespace zelvo::winagent {
namespace {

// Copies every character, including embedded NULs, because string_view carries its own length.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A view of `size` bytes holding a request whose length field says `length`
// and whose body is `body` (the rest of the view is 0xEE).
Bytes mapping(size_t size, uint32_t length, const Bytes& body = {}) {
  // The length field is big-endian and comes first, followed by the body.
  Bytes request;
  secsh::AppendUint32(request, length);
  request.insert(request.end(), body.begin(), body.end());
  Bytes view(size, 0xEE);
  // copy_n stops at the view's size, so a smaller view holds only the start of the frame. For size
  // 3, only three of the four length bytes are copied.
  std::copy_n(request.begin(), std::min(size, request.size()), view.begin());
  return view;
}

TEST(CopyData, IdentifierAndName) {
  // Silences diagnostics so that the refused wrong-identifier cases do not clutter the test
  // output.
  diag::SetDiscard(true);
  struct Case {
    uint64_t id;
    std::string data;
    std::optional<std::string> name;
  } cases[] = {
      {kAgentCopyDataId, std::string("PageantRequest1\0", 16), "PageantRequest1"},
      // Without its NUL counted, the name loses its last character.
      {kAgentCopyDataId, "PageantRequest1", "PageantRequest"},
      {kAgentCopyDataId, std::string("\0", 1), ""},
      {kAgentCopyDataId, "", std::nullopt},
      {kAgentCopyDataId, std::string("Pag\0eant\0", 9), std::nullopt},
      {0x804E50BB, std::string("PageantRequest1\0", 16), std::nullopt},
      {0, std::string("PageantRequest1\0", 16), std::nullopt},
      {uint64_t{0x1804E50BA}, std::string("x\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copyDataMappingName(c.id, bytes(c.data)), c.name) << c.id << " " << c.data;
  }
}

// Logging is turned on only around the capture and switched off again, so later tests stay quiet.
// The expected text shows the identifier in lower-case hex without a prefix.
TEST(CopyData, WrongIdentifierIsLoggedInHex) {
  diag::SetDiscard(false);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(copyDataMappingName(0xDEADBEEF, bytes(std::string("x\0", 2))));
  const std::string log = ::testing::internal::GetCapturedStderr();
  diag::SetDiscard(true);
  EXPECT_NE(log.find("Invalid data ID: deadbeef\n"), std::string::npos) << log;
}

// Passing the same SID twice still gives both the user and default lines, each with its padded
// label.
TEST(Owner, RefusalLogsTheThreeSids) {
  diag::SetDiscard(false);
  ::testing::internal::CaptureStderr();
  logInvalidOwner("(none)", "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000");
  const std::string log = ::testing::internal::GetCapturedStderr();
  diag::SetDiscard(true);
  for (const char* line : {"Message from invalid user\n", "mapOwner:    (none)\n", "userSID:     S-1-5-21-1-2-3-1000\n",
                           "defaultSID:  S-1-5-21-1-2-3-1000\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
}

// A handler that echoes the body back as a reply of the body's length,
// recording what it was given.
struct Echo {
  int prepared = 0;
  std::vector<Bytes> bodies;
  // The closures capture this, so an Echo must outlive every call made through the handler it
  // returns.
  PageantHandler handler() {
    return {[this] { ++prepared; },
            [this](secsh::Reader body) -> Result<Bytes> {
              bodies.emplace_back(body.Rest().begin(), body.Rest().end());
              Bytes reply;
              // The reply is the body's length followed by the body, so its size is 4 + length.
              // That never exceeds the view when the request fits, so every served case also
              // writes its reply.
              secsh::AppendUint32(reply, static_cast<uint32_t>(body.Remaining()));
              reply.insert(reply.end(), body.Rest().begin(), body.Rest().end());
              return reply;
            }};
  }
};

// Each case is a view size, a claimed length and whether it is served. 8196/8192 is the largest
// body; 8193 is refused even with room for it; 4096/4093 needs one byte more than the view holds;
// 4/0 is an empty body; 3/0 and 0/0 are too short.
TEST(ProcessMessage, RequestBounds) {
  struct Case {
    size_t view;
    uint32_t length;
    bool served;
  } cases[] = {
      {8196, 8192, true},  {9000, 8192, true}, {8196, 8193, false}, {65536, 8193, false}, {8196, 0xFFFFFFFF, false},
      {4096, 8000, false}, {4096, 4092, true}, {4096, 4093, false}, {4, 0, true},         {3, 0, false},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    Echo echo;
    // The body holds what fits after the length field. For 4096/8000 that is 4092 bytes, so the
    // claimed 8000 exceeds the view and the request is refused.
    Bytes view = mapping(c.view, c.length, Bytes(std::min<size_t>(c.length, c.view > 4 ? c.view - 4 : 0), 0x42));
    const Bytes before = view;
    auto st = processMessage(view, echo.handler());
    EXPECT_EQ(st.has_value(), c.served) << c.view << " " << c.length;
    if (c.served) {
      ASSERT_EQ(echo.bodies.size(), 1u);
      EXPECT_EQ(echo.bodies[0], Bytes(c.length, 0x42));
      EXPECT_EQ(echo.prepared, 1);
    } else {
      // Checks both that it is the same error object and what its text is.
      EXPECT_EQ(st.error(), ErrTooLongMessage());
      EXPECT_EQ(st.error().Message(), "Too long message");
      EXPECT_TRUE(echo.bodies.empty());
      EXPECT_EQ(echo.prepared, 0) << "the login check runs only for a request that fits";
      EXPECT_EQ(view, before) << "a refused request leaves the mapping as the client wrote it";
    }
  }
}

// There are four blocks: a reply of the view's full size fills it; a reply one byte too long
// leaves the view unchanged; an empty reply succeeds with the request left in place; and a failing
// handler's error comes back as is.
TEST(ProcessMessage, ReplyReplacesTheRequestOrNothingIsWritten) {
  auto reply_of = [](size_t size) {
    return PageantHandler{nullptr, [size](secsh::Reader) -> Result<Bytes> { return Bytes(size, 0x77); }};
  };
  {
    Bytes view = mapping(8192, 10, Bytes(10, 1));
    // The request is only 14 bytes, yet an 8192-byte reply into the 8192-byte view succeeds,
    // because the bound is the view's size.
    ASSERT_TRUE(processMessage(view, reply_of(8192)));
    EXPECT_EQ(view, Bytes(8192, 0x77));
  }
  {
    Bytes view = mapping(4096, 10, Bytes(10, 1));
    const Bytes before = view;
    auto st = processMessage(view, reply_of(4097));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrTooLongReplyMessage());
    EXPECT_EQ(view, before);
  }
  {
    // An empty reply has no bytes to copy, and its vector no storage.
    Bytes view = mapping(64, 3, Bytes(3, 1));
    const Bytes before = view;
    ASSERT_TRUE(processMessage(view, reply_of(0)));
    EXPECT_EQ(view, before);
  }
  {
    Bytes view = mapping(64, 3, Bytes(3, 1));
    const Bytes before = view;
    PageantHandler failing{nullptr, [](secsh::Reader) -> Result<Bytes> { return Fail("bad request"); }};
    auto st = processMessage(view, failing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "bad request");
    EXPECT_EQ(view, before);
  }
}

// The client may rewrite the mapping while its request is being served; the
// request was copied out before, so the agent never sees the new bytes.
TEST(ProcessMessage, BodyIsAPrivateCopy) {
  Bytes view = mapping(64, 8, Bytes(8, 0x11));
  Bytes seen;
  // Both prepare and serve overwrite the whole mapping. The body still reads 0x11, which shows it
  // was copied before prepare ran; the reply is a 5-byte frame with type 6.
  PageantHandler handler{[&] { std::fill(view.begin(), view.end(), 0xFF); },
                         [&](secsh::Reader body) -> Result<Bytes> {
                           std::fill(view.begin(), view.end(), 0xAA);
                           seen.assign(body.Rest().begin(), body.Rest().end());
                           return Bytes{0, 0, 0, 1, 6};
                         }};
  ASSERT_TRUE(processMessage(view, handler));
  EXPECT_EQ(seen, Bytes(8, 0x11));
  EXPECT_EQ(Bytes(view.begin(), view.begin() + 5), (Bytes{0, 0, 0, 1, 6}));
}

// A token provider whose status the test sets.
class ScriptedProvider : public api::TokenProvider {
 public:
  Result<std::string> GetBearerToken() override { return Fail(api::ErrNoAccessToken()); }
  zelvo::Status Login(std::string_view, std::string_view) override { return {}; }
  Result<api::LoginChallengeInfo> LoginChallenge() override { return Fail("no challenge"); }
  zelvo::Status LoginChallengeResponse(std::string_view) override { return {}; }
  zelvo::Status Logout() override {
    ++logouts;
    return {};
  }
  zelvo::Status Status() override { return status; }

  // Starts as not logged in, so loginCheck runs the login flow unless a test sets it to success.
  zelvo::Status status = Fail(api::ErrNoAccessToken());
  int logouts = 0;
};

class AgentChannel : public ::testing::Test {
 protected:
  // The key is made once per process and shared by every test, while the agent, keyring entry and
  // provider are fresh for each test.
  void SetUp() override {
    diag::SetDiscard(true);
    static const secsh::PrivateKeyPtr key = [] {
      auto k = secsh::GenerateEcdsaKey("id", "Agent-1", "Zelvo Agent ephemeral key", "nistp256");
      return std::make_shared<secsh::EcdsaPrivateKey>(std::move(*k));
    }();
    agent_ = agent::NewAgent(nullptr, key, nullptr, "12.1");
    keyring_.AddPrivateKey(key);
    provider_ = std::make_shared<ScriptedProvider>();
    // Installs an authorizer over provider_, so loginCheck asks this provider's status.
    agent_->SetAuthorizer(api::NewAgentAuthorizer(provider_));
  }

  // The channel as the window procedure drives it, with `login` as the login flow.
  PageantHandler handler(std::function<Status()> login) {
    // Errors of the login flow are collected in shown_ instead of going to a dialog.
    return {[this, login] {
              loginCheck(*agent_, provider_, login, [this](const Error& e) { shown_.push_back(e.Message()); });
            },
            [this](secsh::Reader body) { return agentMessageLoop(*agent_, keyring_, body); }};
  }

  agent::AgentPtr agent_;
  agent::Context keyring_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<std::string> shown_;
};

// With the status set to success, no login runs. The test expects message type 99 to draw an
// SSH_AGENT_FAILURE reply.
TEST_F(AgentChannel, FailureReplyIsServed) {
  int logins = 0;
  provider_->status = {};
  Bytes view = mapping(64, 1, Bytes{99});
  ASSERT_TRUE(processMessage(view, handler([&] {
                               ++logins;
                               return Status{};
                             })));
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(view[4], agent::SSH_AGENT_FAILURE);
  // Reads the low 16 bits of the reply length; the two high bytes are checked to be zero below.
  const uint32_t length = uint32_t{view[2]} << 8 | view[3];
  EXPECT_EQ(view[0] | view[1], 0);
  EXPECT_GE(length, 1u);
  // The frame spans offsets 0 to 3 + length, and the fill value 0xEE marks bytes the reply did not
  // reach.
  EXPECT_NE(view[3 + length], 0xEE) << "the reply's last byte was written";
  EXPECT_EQ(view[4 + length], 0xEE) << "nothing past the reply was written";
}

TEST_F(AgentChannel, MalformedRequestIsRefusedAndLoggedOnce) {
  provider_->status = {};
  // A length of zero gives an empty body. The test expects the library to fail on it, the loop to
  // log one line, and the view to be left unchanged.
  Bytes view = mapping(64, 0);
  const Bytes before = view;
  diag::SetDiscard(false);
  ::testing::internal::CaptureStderr();
  auto st = processMessage(view, handler([] { return Status{}; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  diag::SetDiscard(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(view, before);
  const std::string line = "Failed to process message: " + st.error().Message() + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

// The provider's default status is not logged in, so the login runs once, its error is shown, and
// the request is still served.
TEST_F(AgentChannel, LoginFlowRunsWhenLoggedOutAndTheRequestIsServedAnyway) {
  int logins = 0;
  Bytes view = mapping(64, 1, Bytes{99});
  ASSERT_TRUE(processMessage(view, handler([&] {
                               ++logins;
                               return Status(Fail("Invalid credentials"));
                             })));
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(shown_, std::vector<std::string>{"Invalid credentials"});
  EXPECT_EQ(view[4], agent::SSH_AGENT_FAILURE);
}

// Boundary sizes on both sides of 5 and 8192, each with the exact error expected or none.
TEST(ReplyLength, FromTheTypeByteToTheChannelsLimit) {
  const struct {
    size_t size;
    const Error* refused;
  } cases[] = {{0, &ErrTooShortReplyMessage()},
               {4, &ErrTooShortReplyMessage()},
               {5, nullptr},
               {8192, nullptr},
               {8193, &ErrTooLongReplyMessage()}};
  for (const auto& c : cases) {
    auto st = replyLengthCheck(Bytes(c.size, 0));
    if (c.refused == nullptr) {
      EXPECT_TRUE(st) << c.size;
    } else {
      ASSERT_FALSE(st) << c.size;
      EXPECT_EQ(st.error(), *c.refused) << c.size;
    }
  }
}

// The status reply grows with the agent's version text: one that would not
// fit in the channel's 8192 bytes is refused by the loop, not handed on.
TEST_F(AgentChannel, LoopRefusesAReplyLongerThanTheChannelTakes) {
  // Length field, type, and nine strings of which only the version is not empty.
  constexpr size_t kStatusFrame = 4 + 1 + 9 * 4;
  // kStatusFrame is 41, so a version of 8151 characters makes an 8192-byte reply and one of 8152
  // makes 8193, which is refused.
  for (size_t version : {kAgentMaxMessageLength - kStatusFrame, kAgentMaxMessageLength - kStatusFrame + 1}) {
    // A separate agent with the same key, so the fixture's agent keeps its short version.
    auto a = agent::NewAgent(nullptr, agent_->Key, nullptr, std::string(version, 'v'));
    const Bytes body{agent::SSH2_AGENTC_STATUS_REQUEST};
    auto reply = agentMessageLoop(*a, keyring_, secsh::Reader(body));
    if (kStatusFrame + version <= kAgentMaxMessageLength) {
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->size(), kAgentMaxMessageLength);
    } else {
      ASSERT_FALSE(reply) << "a reply of " << kStatusFrame + version << " bytes";
      EXPECT_EQ(reply.error(), ErrTooLongReplyMessage());
    }
  }
}

// A logout over the channel clears the stored authorizer; the next request
// restores one over the current login client and offers the login again.
TEST_F(AgentChannel, LogoutThenNextRequestRestoresTheAuthorizer) {
  // The first request is a logout while logged in. The test expects it to succeed, to call the
  // provider's Logout once, and to clear the stored authorizer.
  provider_->status = {};
  int logins = 0;
  auto login = [&] {
    ++logins;
    return Status{};
  };
  Bytes view = mapping(64, 1, Bytes{agent::SSH2_AGENTC_LOGOUT});
  ASSERT_TRUE(processMessage(view, handler(login)));
  EXPECT_EQ(view[4], agent::SSH_AGENT_SUCCESS);
  EXPECT_EQ(provider_->logouts, 1);
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);

  // Now not logged in: the next request's loginCheck restores an authorizer and runs the login
  // exactly once.
  provider_->status = Fail(api::ErrNoAccessToken());
  view = mapping(64, 1, Bytes{99});
  ASSERT_TRUE(processMessage(view, handler(login)));
  EXPECT_EQ(logins, 1);
  // The restored authorizer must be an AgentAuthorizer over the same provider, not a new one.
  auto restored = std::dynamic_pointer_cast<const api::AgentAuthorizer>(agent_->GetAuthorizer());
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->GetTokenProvider(), provider_);
}

}  // namespace
}  // namespace zelvo::winagent
