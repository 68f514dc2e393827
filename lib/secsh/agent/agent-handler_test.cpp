// The message handler on requests that need no server: framing of replies,
// malformed requests, the login road with a scripted token provider,
// selections and lists while logged out, local signatures, the status reply
// and the trace lines.

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "authorizer/api/authorizer.h"
#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent.h"
#include "lib/secsh/ecdsa_private_key.h"
#include "lib/secsh/rsa_private_key.h"
#include "tests/support/fake_token.h"
#include "tests/support/wire.h"

namespace zelvo::agent {
namespace {

using api::LoginChallengeInfo;
using testing::Concat;
using testing::SignRequest;
using testing::SshString;

// Expected whole frames, length and type included, for comparison with what ProcessMessage
// returns.
Bytes failure(std::string_view text) { return EncodeAgentFailure(text); }
Bytes success(std::string_view text) { return EncodeAgentSuccess(text); }

// Generated once on first use and shared by every test, so the agent key and the key placed in the
// keyring are the same key.
secsh::PrivateKeyPtr rsaKey() {
  static const secsh::PrivateKeyPtr key = [] {
    auto k = secsh::GenerateRsaKey(2048, "", "", "ephemeral");
    return std::make_shared<secsh::RsaPrivateKey>(std::move(*k));
  }();
  return key;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::SetDiscard(true);
    // The last argument is the version string that reappears as the third field of the status
    // reply.
    agent_ = NewAgent(nullptr, rsaKey(), nullptr, "12.1");
    agent_->IdTypes = 5;
    agent_->ConfigFileName = "/home/u/.zelvo/agent.json";
    // The three handlers only count or record, so tests can assert exactly when login, logout and
    // login errors were notified.
    agent_->SetLoginNotifyHandler([this] { ++login_notes_; });
    agent_->SetLogoutNotifyHandler([this] { ++logout_notes_; });
    agent_->SetLoginErrorHandler([this](const Error& e) { login_errors_.push_back(e.Message()); });
    // The agent's own key is also in the keyring, so sign requests for it are answered locally.
    keyring_.AddPrivateKey(rsaKey());
    provider_ = std::make_shared<testing::FakeTokenProvider>();
    oauth_ = api::NewAgentAuthorizer(provider_);
  }

  // The fixture's keyring is shared by every call in a test, so keys and the forwarded mark
  // persist between requests.
  Result<Bytes> process(const Bytes& body, AuthorizerPtr authorizer = nullptr) {
    return agent_->ProcessMessage(secsh::Reader(body), keyring_, std::move(authorizer));
  }

  AgentPtr agent_;
  Context keyring_;
  std::shared_ptr<testing::FakeTokenProvider> provider_;
  AuthorizerPtr oauth_;
  int login_notes_ = 0, logout_notes_ = 0;
  std::vector<std::string> login_errors_;
};

// Each case must produce a reply frame, not an error, and the provider's login count must stay
// zero because every login case fails its authorizer check before Login is reached.
TEST_F(HandlerTest, RepliesWithoutServer) {
  const AuthorizerPtr password = api::NewPasswordAuthorizer("u", "p");
  struct Case {
    std::string name;
    Bytes body;
    AuthorizerPtr authorizer;
    Bytes want;
  };
  // Per the trace test below: 126 login, 127 logout, 135 challenge answer, 136, 139 and 145 the
  // lists, 138, 141 and 144 the selections; a truncated AWS role name gives a fixed failure while
  // trailing bytes after fields are simply ignored.
  const std::vector<Case> cases = {
      {"unknown type 200", {200}, nullptr, failure("Unknown message type 200")},
      {"reload request reaching the library", Concat({{192}, SshString("/tmp/agent.json")}), nullptr,
       failure("Unknown message type 192")},
      {"standard add-identity", {17, 0, 0}, nullptr, failure("Unknown message type 17")},
      {"type zero", {0}, nullptr, failure("Unknown message type 0")},
      {"login without authorizer", Concat({{126}, SshString("u"), SshString("p")}), nullptr,
       failure("Agent authentication method missing")},
      {"login under a password authorizer", Concat({{126}, SshString("u"), SshString("p")}), password,
       failure("Invalid agent authentication method")},
      {"logout without authorizer", {127}, nullptr, failure("Agent authentication method missing")},
      {"logout under a password authorizer", {127}, password, failure("Invalid agent authentication method")},
      {"challenge answer without authorizer", Concat({{135}, SshString("123")}), nullptr,
       failure("Agent authentication method missing")},
      {"challenge answer under a password authorizer", Concat({{135}, SshString("123")}), password,
       failure("Invalid agent authentication method")},
      {"select role cleared while logged out", Concat({{138}, SshString("")}), nullptr, success("")},
      {"select target cleared while logged out", Concat({{141}, SshString("")}), nullptr, success("")},
      {"select AWS role cleared while logged out", Concat({{144}, SshString("")}), nullptr, success("")},
      {"select role while logged out", Concat({{138}, SshString("admin")}), nullptr, failure("Not logged in")},
      {"select target while logged out", Concat({{141}, SshString("u@h")}), nullptr, failure("Not logged in")},
      {"select AWS role while logged out", Concat({{144}, SshString("dev")}), nullptr, failure("Not logged in")},
      {"roles while logged out", {136, 0, 0, 0, 0, 0, 0, 0, 100}, nullptr, failure("Not logged in")},
      {"targets while logged out", {139, 0, 0, 0, 0, 0, 0, 0, 100}, nullptr, failure("Not logged in")},
      {"AWS roles while logged out", {145, 0, 0, 0, 0, 0, 0, 0, 100}, nullptr, failure("Not logged in")},
      {"truncated AWS role name", {144, 0, 0, 0, 9, 'd'}, nullptr, failure("Operation failed")},
      {"AWS role name without its length", {144, 0, 0}, nullptr, failure("Operation failed")},
      {"extra bytes after the fields", Concat({{138}, SshString(""), {1, 2, 3}}), nullptr, success("")},
  };
  for (const auto& c : cases) {
    auto got = process(c.body, c.authorizer);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(provider_->logins, 0);
}

// Every case here must return an error rather than a reply frame; the signer credentials are set,
// so the account request fails only because its fifth string is missing.
TEST_F(HandlerTest, MalformedRequestsReturnAnError) {
  agent_->SetSigner("signer", "c2VjcmV0");
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty body", {}},
      {"sign: blob length past the end", {13, 0, 0, 0, 40, 0, 0}},
      {"sign: blob length with the top bit set", {13, 0x80, 0, 0, 1, 0}},
      {"sign: blob that is no key", Concat({{13}, SshString("garbage"), SshString("data"), {0, 0, 0, 0}})},
      {"login: password missing", Concat({{126}, SshString("u")})},
      {"challenge answer: cut short", {135, 0, 0, 0, 5, 'a'}},
      {"roles: limit missing", {136, 0, 0, 0, 0}},
      {"select role: cut short", {138, 0, 0, 0, 2, 'a'}},
      {"targets: nothing", {139}},
      {"select target: length only", {141, 0, 0, 0}},
      {"AWS roles: offset cut", {145, 0, 0}},
      {"identities for account: four strings",
       Concat({{124}, SshString("a"), SshString("b"), SshString("c"), SshString("d")})},
  };
  for (const auto& [name, body] : cases) {
    auto got = process(body, oauth_);
    EXPECT_FALSE(got.has_value()) << name;
  }
  EXPECT_EQ(provider_->logins, 0);
}

// Three ways of leaving credentials unset, each tried with no authorizer and with the OAuth one;
// since the gateway authorizer is refused first, no case reaches the server.
TEST_F(HandlerTest, GatewayRequestsWithoutSignerCredentialsAnswerAsAFailedServerCall) {
  // The agent has no API client: any server call would crash the test.
  const Bytes account =
      Concat({{124}, SshString("alice"), SshString("ldap"), SshString("1"), SshString("root"), SshString("host")});
  const std::pair<std::string, std::string> unset[] = {{"", ""}, {"signer", ""}, {"", "c2VjcmV0"}};
  for (const auto& [id, secret] : unset) {
    agent_->SetSigner(id, secret);
    for (const AuthorizerPtr& authorizer : {AuthorizerPtr(), oauth_}) {
      auto identities = process(account, authorizer);
      ASSERT_TRUE(identities.has_value()) << id << "/" << secret << ": " << identities.error().Message();
      // Type 12 with a zero count, the frame a failed identities call would produce.
      EXPECT_EQ(*identities, FrameBuilder(12).Raw(Bytes{0, 0, 0, 0}).Finish()) << id << "/" << secret;
      auto health = process({125}, authorizer);
      ASSERT_TRUE(health.has_value()) << id << "/" << secret << ": " << health.error().Message();
      EXPECT_EQ(*health, failure("No signer credentials configured")) << id << "/" << secret;
    }
    // A request that cannot be read is still an error.
    EXPECT_FALSE(process(Concat({{124}, SshString("alice"), SshString("ldap")}), oauth_).has_value());
  }
  // The credential check returns before identitiesReply, so the login status is never reported as
  // a login error.
  EXPECT_TRUE(login_errors_.empty());
  // A non-empty but undecodable secret passes the emptiness check, so building the gateway
  // authorizer fails and both requests return an error.
  agent_->SetSigner("signer", "not base64!");
  EXPECT_FALSE(process(account, oauth_).has_value());
  EXPECT_FALSE(process({125}, oauth_).has_value());
}

// A login source whose first login runs out of memory.
class StarvedProvider final : public api::TokenProvider {
 public:
  Result<std::string> GetBearerToken() override { return Fail(api::ErrNoAccessToken()); }
  zelvo::Status Login(std::string_view, std::string_view) override {
    if (logins++ == 0) throw std::bad_alloc();
    return {};
  }
  Result<LoginChallengeInfo> LoginChallenge() override { return Fail("No challenge"); }
  zelvo::Status LoginChallengeResponse(std::string_view) override { return {}; }
  zelvo::Status Logout() override { return {}; }
  zelvo::Status Status() override { return {}; }
  int logins = 0;
};

// The out-of-memory request becomes a failure reply and sends no login notification; the same
// request then succeeds on the same agent, and the second login notifies once.
TEST_F(HandlerTest, AllocationFailureFailsOnlyThatRequest) {
  auto provider = std::make_shared<StarvedProvider>();
  const AuthorizerPtr authorizer = api::NewAgentAuthorizer(provider);
  const Bytes login = Concat({{126}, SshString("u"), SshString("p")});
  auto starved = process(login, authorizer);
  ASSERT_TRUE(starved.has_value()) << starved.error().Message();
  EXPECT_EQ(*starved, failure("Out of memory"));
  EXPECT_EQ(login_notes_, 0);
  auto again = process(login, authorizer);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, success(""));
  EXPECT_EQ(provider->logins, 2);
  EXPECT_EQ(login_notes_, 1);
}

TEST_F(HandlerTest, LoginWithChallengeThenAnswer) {
  provider_->login_result = Fail(api::ErrChallengeResponseRequired());
  provider_->challenge = LoginChallengeInfo{"Enter the code", "Code: ", false};

  // Type 134 carries the instruction, the prompt and the echo flag as a single byte, here 0.
  auto got = process(Concat({{126}, SshString("bob"), SshString("bob-password")}), oauth_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, FrameBuilder(134).Raw(Concat({SshString("Enter the code"), SshString("Code: "), {0}})).Finish());
  EXPECT_EQ(provider_->last_user, "bob");
  EXPECT_EQ(provider_->last_password, "bob-password");
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);
  // The one logout notification comes from login clearing the old session before it tries.
  EXPECT_EQ(logout_notes_, 1);
  EXPECT_EQ(login_notes_, 0);

  // A further challenge, then success; neither clears nor notifies logout.
  provider_->response_result = Fail(api::ErrChallengeResponseRequired());
  provider_->challenge = LoginChallengeInfo{"", "Colour: ", true};
  got = process(Concat({{135}, SshString("123456")}), oauth_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, FrameBuilder(134).Raw(Concat({SshString(""), SshString("Colour: "), {1}})).Finish());
  // A further challenge still leaves the authorizer unset; only a complete login stores it.
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);

  provider_->response_result = {};
  got = process(Concat({{135}, SshString("blue")}), oauth_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, success(""));
  EXPECT_EQ(provider_->last_answer, "blue");
  // Success stores the exact authorizer the request came with.
  EXPECT_EQ(agent_->GetAuthorizer(), oauth_);
  EXPECT_EQ(login_notes_, 1);
  EXPECT_EQ(logout_notes_, 1);

  // Logout forgets the login and notifies.
  got = process({127}, oauth_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, success(""));
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);
  EXPECT_EQ(provider_->logouts, 1);
  EXPECT_EQ(logout_notes_, 2);
}

// For each case the login failure's text reaches the reply and no authorizer is stored.
TEST_F(HandlerTest, LoginFailuresCarryTheirText) {
  struct Case {
    std::string name;
    zelvo::Status login;
    Result<LoginChallengeInfo> challenge;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"wrong password", Fail("Invalid username or password"), LoginChallengeInfo{},
       failure("Invalid username or password")},
      {"error with a cause", Fail("Login failed", Error("status 500")), LoginChallengeInfo{},
       failure("Login failed: status 500")},
      {"challenge that cannot be read", Fail(api::ErrChallengeResponseRequired()), Fail("No challenge"),
       failure("No challenge")},
      {"a fresh error with the challenge text is no challenge", Fail("Challenge response required"),
       LoginChallengeInfo{"i", "c", true}, failure("Challenge response required")},
  };
  for (const auto& c : cases) {
    provider_->login_result = c.login;
    provider_->challenge = c.challenge;
    auto got = process(Concat({{126}, SshString("alice"), SshString("pw")}), oauth_);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(agent_->GetAuthorizer(), nullptr) << c.name;
  }
  EXPECT_EQ(login_notes_, 0);
}

// The stored authorizer plays no part in the login checks.
TEST_F(HandlerTest, LoginChecksTheCallersAuthorizerOnly) {
  agent_->SetAuthorizer(oauth_);
  auto got = process(Concat({{126}, SshString("u"), SshString("p")}), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, failure("Agent authentication method missing"));
  EXPECT_EQ(provider_->logins, 0);
}

// The status reply is nine strings; the version is the third and the config file name the last.
TEST_F(HandlerTest, StatusWithoutRestClient) {
  auto got = process({142});
  ASSERT_TRUE(got.has_value());
  const Bytes want =
      FrameBuilder(143)
          .Raw(Concat({SshString(""), SshString(""), SshString("12.1"), SshString(""), SshString(""), SshString(""),
                       SshString(""), SshString(""), SshString("/home/u/.zelvo/agent.json")}))
          .Finish();
  EXPECT_EQ(*got, want);

  agent_->Version.clear();
  agent_->ConfigFileName.clear();
  got = process({142, 9, 9});  // trailing bytes are ignored
  ASSERT_TRUE(got.has_value());
  // With all nine strings empty: 4 length bytes, 1 type byte and nine 4-byte zero lengths make 41
  // bytes, so the length field holds 37.
  ASSERT_EQ(got->size(), 41u);
  EXPECT_EQ((Bytes{(*got)[0], (*got)[1], (*got)[2], (*got)[3]}), (Bytes{0, 0, 0, 37}));
}

// The list replies with nothing selected: rows in the given order, no count
// for roles, nested counts for targets.
TEST_F(HandlerTest, ListRepliesAreByteExact) {
  // Roles reply with their name and a zero byte; AWS roles join the second and third fields with a
  // bar, giving "ro|" when the third is empty.
  const std::vector<Role> roles = {{"r1", "admin", "", ""}, {"r2", "dev", "", ""}};
  const std::vector<Role> aws = {{"a1", "aws-admin", "Administrator", "arn:aws:iam::1:role/a"}, {"a2", "ro", "", ""}};
  TargetService svc{"h1", "10.0.0.1:2222", "root", {"admin", "dev"}, {}};
  const std::vector<TargetHost> hosts = {{"h0", "empty-host", {}}, {"h1", "web", {svc}}};
  struct Case {
    std::string name;
    Result<Bytes> got;
    Bytes want;
  };
  // Empty lists: the roles replies hold only the type byte (length 1), the targets reply the type
  // and a zero host count (length 5).
  const std::vector<Case> cases = {
      {"no roles", agent_->SendRolesResponse({}), {0, 0, 0, 1, 0x89}},
      {"no AWS roles", agent_->SendAWSRolesResponse({}), {0, 0, 0, 1, 0x92}},
      {"no targets", agent_->SendTargetsResponse({}), {0, 0, 0, 5, 0x8c, 0, 0, 0, 0}},
      {"roles", agent_->SendRolesResponse(roles),
       FrameBuilder(137).Raw(Concat({SshString("admin"), {0}, SshString("dev"), {0}})).Finish()},
      {"AWS roles by long name", agent_->SendAWSRolesResponse(aws),
       FrameBuilder(146).Raw(Concat({SshString("aws-admin|Administrator"), {0}, SshString("ro|"), {0}})).Finish()},
      {"a host without targets keeps its name and a zero count", agent_->SendTargetsResponse(hosts),
       FrameBuilder(140)
           .Raw(Concat({{0, 0, 0, 2},
                        SshString("empty-host"),
                        {0, 0, 0, 0},
                        SshString("web"),
                        {0, 0, 0, 1},
                        SshString("root@10.0.0.1:2222"),
                        {0},
                        {0, 0, 0, 2},
                        SshString("admin"),
                        SshString("dev")}))
           .Finish()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST_F(HandlerTest, LocalSignatures) {
  const Bytes blob = *rsaKey()->PublicKey()->Serialize();
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  // 2 selects rsa-sha2-256, 4 rsa-sha2-512, 6 has both and takes 512; 1 and 0xfffffff9 have
  // neither bit, so the key's own type is used.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "ssh-rsa"},      {1, "ssh-rsa"},      {2, "rsa-sha2-256"},
      {4, "rsa-sha2-512"}, {6, "rsa-sha2-512"}, {0xfffffff9, "ssh-rsa"},
  };
  for (const auto& [flags, type] : cases) {
    auto got = process(SignRequest(blob, "hello", flags));
    ASSERT_TRUE(got.has_value()) << flags;
    secsh::Reader in(*got);
    // Skips the four-byte frame length before the type byte.
    ASSERT_TRUE(in.Take(4).has_value());
    EXPECT_EQ(*in.ReadByte(), SSH2_AGENT_SIGN_RESPONSE);
    auto sig = secsh::DecodeData(in);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(in.Empty());
    secsh::Reader sr(*sig);
    EXPECT_EQ(secsh::AsText(*secsh::DecodeDataView(sr)), type) << flags;
    // Whatever algorithm was chosen, the signature must verify under the key's public half over
    // the signed data.
    EXPECT_TRUE(rsaKey()->PublicKey()->VerifySsh(data, *sig).has_value()) << flags;
  }
}

// An ECDSA key asked for an RSA algorithm and a key the keyring lacks both get a failure with no
// text, while the same ECDSA key signs under its own type.
TEST_F(HandlerTest, SignFailuresAreBare) {
  auto ecdsa = secsh::GenerateEcdsaKey("", "", "", "nistp256");
  ASSERT_TRUE(ecdsa.has_value());
  auto ec_key = std::make_shared<secsh::EcdsaPrivateKey>(std::move(*ecdsa));
  auto other = secsh::GenerateEcdsaKey("", "", "", "nistp256");
  ASSERT_TRUE(other.has_value());
  keyring_.AddPrivateKey(ec_key);

  const Bytes ec_blob = *ec_key->PublicKey()->Serialize();
  const Bytes unknown_blob = *other->PublicKey()->Serialize();
  struct Case {
    std::string name;
    Bytes blob;
    uint32_t flags;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ECDSA key asked for rsa-sha2-256", ec_blob, 2, false},
      {"ECDSA key asked for rsa-sha2-512", ec_blob, 4, false},
      {"ECDSA key, own type", ec_blob, 0, true},
      {"key the keyring does not hold", unknown_blob, 0, false},
  };
  for (const auto& c : cases) {
    auto got = process(SignRequest(c.blob, "data", c.flags));
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.ok) {
      EXPECT_EQ((*got)[4], SSH2_AGENT_SIGN_RESPONSE) << c.name;
    } else {
      EXPECT_EQ(*got, failure("")) << c.name;
    }
  }
}

// Each request's trace must contain the expected lines in order, and neither the password nor the
// challenge answer may appear anywhere in it.
TEST_F(HandlerTest, TraceLinesNameTheMessageAndHideSecrets) {
  provider_->login_result = Fail("Invalid username or password");
  struct Case {
    Bytes body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {Concat({{126}, SshString("alice"), SshString("s3cret-pw")}),
       {"<SSH2_AGENTC_LOGIN: alice", ">SSH_AGENT_FAILURE: Invalid username or password"}},
      {Concat({{135}, SshString("987654")}), {"<SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE", ">SSH_AGENT_FAILURE: Invalid"}},
      {{136, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 7}, {"<SSH2_AGENTC_ROLES_REQUEST: offset -1 limit 7"}},
      {{139, 0, 0, 0, 3, 0x80, 0, 0, 0}, {"<SSH2_AGENTC_TARGETS_REQUEST: offset 3 limit -2147483648"}},
      {{145, 0, 0, 0, 0, 0, 0, 0, 100}, {"<SSH2_AGENTC_AWS_ROLES_REQUEST: offset 0 limit 100"}},
      {Concat({{138}, SshString("")}), {"<SSH2_AGENTC_SELECT_ROLE_REQUEST: name ", ">SSH_AGENT_SUCCESS"}},
      {Concat({{141}, SshString("u@h")}),
       {"<SSH2_AGENTC_SELECT_TARGET_REQUEST: name u@h", ">SSH_AGENT_FAILURE: Not logged in"}},
      {Concat({{144}, SshString("dev")}), {"<SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: name dev"}},
      {{142}, {"<SSH2_AGENTC_STATUS_REQUEST", ">SSH2_AGENTC_STATUS_RESPONSE"}},
      {{127}, {"<SSH2_AGENTC_LOGOUT", ">SSH_AGENT_SUCCESS"}},
      {{77}, {"<MessageType=77", ">SSH_AGENT_FAILURE: Unknown message type 77"}},
  };
  // Makes the challenge answer case fail, so its trace shows a failure line.
  provider_->response_result = Fail("Invalid");
  diag::SetDiscard(false);
  // Restores discarding when the test ends, even if an ASSERT leaves it early.
  struct Restore {
    ~Restore() { diag::SetDiscard(true); }
  } restore;
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = process(c.body, oauth_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.has_value());
    size_t at = 0;
    // Each line is searched from the end of the previous match, so the lines must appear in the
    // listed order.
    for (const std::string& line : c.lines) {
      const size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing " << line << " in\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("987654"), std::string::npos) << log;
  }

  // A sign request: the fingerprint and the flags in two hexadecimal digits.
  const Bytes blob = *rsaKey()->PublicKey()->Serialize();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(process(SignRequest(blob, "x", 6)).has_value());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Flags 6 are traced as two hexadecimal digits, 06, after the key's fingerprint.
  EXPECT_NE(log.find("<SSH2_AGENTC_SIGN_REQUEST: " + secsh::Fingerprint(*rsaKey()->PublicKey()) + " flags 06\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(">SSH2_AGENT_SIGN_RESPONSE\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelvo::agent
