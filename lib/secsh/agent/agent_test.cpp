// The agent state and the server roads of the message handler against the
// fake Zelvo server over real HTTPS: login with challenges, selections,
// lists, status, identities (with the selected target and role), server-made
// signatures, and the gateway requests.

#include "lib/secsh/agent/agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authorizer/api/api-records.h"
#include "authorizer/api/authorizer.h"
#include "authorizer/api/client.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/secsh/agent/agent-rest-client.h"
#include "lib/secsh/rsa_private_key.h"
#include "lib/utils/encoding/base64.h"
#include "lib/utils/json/json.h"
#include "tests/fake-server/fake_server.h"
#include "tests/support/wire.h"

namespace zelvo::agent {
namespace {

using testing::Concat;
using testing::SignRequest;
using testing::SshString;

// Skips `skip` leading bytes, usually the 4-byte length and the type byte, then collects
// length-prefixed strings until the input ends. A string that cannot be decoded stops the loop
// quietly, so a short or broken reply yields fewer strings rather than an error.
std::vector<std::string> readStrings(const Bytes& frame, size_t skip) {
  secsh::Reader in(frame);
  (void)in.Take(skip);
  std::vector<std::string> out;
  while (!in.Empty()) {
    auto v = secsh::DecodeDataView(in);
    if (!v) break;
    out.emplace_back(secsh::AsText(*v));
  }
  return out;
}

struct Entry {
  Bytes blob;
  std::string comment;
};

// Reads an identities answer: after the 4-byte length and type byte comes a 32-bit count, then a
// blob and a comment per entry. For {0,0,0,5,12,0,0,0,0} the count is 0 and the result is empty. A
// truncated entry ends the list early, so callers compare sizes to catch short answers.
std::vector<Entry> identities(const Bytes& frame) {
  secsh::Reader in(frame);
  (void)in.Take(5);
  auto n = in.ReadUint32();
  std::vector<Entry> out;
  for (uint32_t i = 0; n && i < *n; ++i) {
    auto blob = secsh::DecodeData(in);
    auto comment = secsh::DecodeData(in);
    if (!blob || !comment) break;
    out.push_back({*blob, std::string(comment->begin(), comment->end())});
  }
  return out;
}

// The key type is the first string inside a public key blob; an undecodable blob gives "".
std::string keyType(const Bytes& blob) {
  secsh::Reader in(blob);
  auto t = secsh::DecodeDataView(in);
  return t ? std::string(secsh::AsText(*t)) : "";
}

// The key is generated once per process and shared by every test, because 2048-bit RSA generation
// is slow. Tests compare identities and request bodies against this same key.
secsh::PrivateKeyPtr ephemeral() {
  static const secsh::PrivateKeyPtr key = [] {
    auto k = secsh::GenerateRsaKey(2048, "", "", "ephemeral");
    return std::make_shared<secsh::RsaPrivateKey>(std::move(*k));
  }();
  return key;
}

// One line of the fake server's request log.
struct Logged {
  // The field names map to the "path" and "body" members of each JSON request-log line that
  // sentIdentities decodes.
  std::string Path, Body;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("path", s.Path);
    v("body", s.Body);
  }
};

class AgentServerTest : public ::testing::Test {
 protected:
  // One fake server serves the whole suite. The raw pointer taken from release() is owned here
  // until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto s = zelvo::testing::FakeServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each test gets fresh clients, a fresh agent and a fresh keyring. The shared server is put back
  // to its defaults through the four reset knobs, so knobs set by one test do not leak into the
  // next.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    diag::SetDiscard(true);
    https_ = NewAgentHttpsClient(server_->BaseURL(), "Zelvo-SSH-Agent/12.1");
    // Trusting the fake server's CA is what makes HTTPS work. StatusAgainstAnUntrustedServer
    // leaves this step out to get a certificate failure.
    ASSERT_TRUE(https_->AddRootCAFromFile(server_->CaCertFile()).has_value());
    for (const char* svc : {"auth", "rolestore", "hoststore", "authorizer"}) knob(svc, R"({"reset": true})");
    oauth_ = NewAgentOAUTHClient(https_, "zelvo-ui", "", "/oauth-callback", "S256");
    auto api_client = api::NewClient(https_->GetBaseURL() + "/api/authorizer/v1", https_->HttpsClient(), nullptr);
    ASSERT_TRUE(api_client.has_value());
    agent_ = NewAgent(*api_client, ephemeral(), NewAgentRestClient(https_, oauth_), "12.1");
    agent_->IdTypes = 5;
    agent_->SetLoginErrorHandler([this](const Error& e) { login_errors_.push_back(e.Message()); });
    authorizer_ = api::NewAgentAuthorizer(oauth_);
    // The ephemeral key is placed in the keyring so sign requests and session binds can use it.
    keyring_.AddPrivateKey(ephemeral());
  }

  void knob(const std::string& service, const std::string& json) {
    auto reply = server_->Control(service, json);
    ASSERT_TRUE(reply.has_value()) << service << " " << json << ": " << reply.error().Message();
  }

  // Sends one message body, without its length prefix, through the same path a client connection
  // takes, using this test's keyring.
  Result<Bytes> process(const Bytes& body, AuthorizerPtr authorizer) {
    return agent_->ProcessMessage(secsh::Reader(body), keyring_, std::move(authorizer));
  }

  // For alice the server accepts the password with no challenge, so the only valid reply is a
  // plain success.
  void login() {
    auto got = process(Concat({{SSH2_AGENTC_LOGIN}, SshString("alice"), SshString("alice-password")}), authorizer_);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, EncodeAgentSuccess(""));
  }

  // Request log entries whose path contains `part`.
  std::vector<std::string> requestsTo(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& line : server_->RequestLog()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The bodies of the identities requests the server received, decoded.
  std::vector<api::ApiIdentitiesRequest> sentIdentities() {
    std::vector<api::ApiIdentitiesRequest> out;
    for (const auto& line : server_->RequestLog()) {
      auto entry = json::Decode<Logged>(line);
      // Only requests to the authorize endpoint are kept; log lines or bodies that fail to decode
      // are skipped.
      if (!entry || !entry->Path.ends_with("/ca/authorize")) continue;
      auto req = json::Decode<api::ApiIdentitiesRequest>(entry->Body);
      if (req) out.push_back(*req);
    }
    return out;
  }

  static inline zelvo::testing::FakeServer* server_ = nullptr;
  std::shared_ptr<AgentHttpsClient> https_;
  std::shared_ptr<AgentOAUTHClient> oauth_;
  AgentPtr agent_;
  AuthorizerPtr authorizer_;
  Context keyring_;
  std::vector<std::string> login_errors_;
};

// For carol the server asks for two challenges in turn. Until the second answer is accepted the
// agent keeps no authorizer, and the second prompt comes with its flag set to true.
TEST_F(AgentServerTest, LoginWithTwoChallengesThenLogout) {
  auto got = process(Concat({{SSH2_AGENTC_LOGIN}, SshString("carol"), SshString("carol-password")}), authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeLoginChallengeRequest("Second factor required", "PIN: ", false));
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);
  got = process(Concat({{SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE}, SshString("4321")}), authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeLoginChallengeRequest("", "Favourite colour: ", true));
  got = process(Concat({{SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE}, SshString("blue")}), authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeAgentSuccess(""));
  EXPECT_EQ(agent_->GetAuthorizer(), authorizer_);

  // Logout drops the stored authorizer and the OAuth status, so a later identities call goes out
  // without credentials.
  got = process({SSH2_AGENTC_LOGOUT}, authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeAgentSuccess(""));
  EXPECT_EQ(agent_->GetAuthorizer(), nullptr);
  EXPECT_FALSE(oauth_->Status().has_value());
}

TEST_F(AgentServerTest, SelectionsAndLists) {
  server_->ClearRequestLog();
  auto got = process(Concat({{SSH2_AGENTC_SELECT_ROLE_REQUEST}, SshString("developers")}), authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeAgentFailure("Not logged in"));
  EXPECT_TRUE(server_->RequestLog().empty());  // refused without a server call

  login();
  // The hoststore is given two generated hosts for root, both tied to role r-dev ("developers").
  // The target list and the selection steps below depend on this setup.
  knob("hoststore",
       R"({"generate": {"count": 2, "principal": "root", "role_id": "r-dev", "role_name": "developers"}})");
  struct Case {
    std::string name;
    Bytes body;
    Bytes want;
  };
  const std::vector<Case> steps = {
      {"select a role by prefix", Concat({{138}, SshString("dev")}), EncodeAgentSuccess("developers")},
      {"unknown role keeps the selection", Concat({{138}, SshString("nobody")}), EncodeAgentFailure("Unknown role")},
      {"roles mark the selected one",
       {136, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
       FrameBuilder(137).Raw(Concat({SshString("developers"), {1}, SshString("operations"), {0}})).Finish()},
      {"roles page past the end", {136, 0, 0, 0, 9, 0, 0, 0, 5}, {0, 0, 0, 1, 137}},
      {"select a target", Concat({{141}, SshString("root@10.0.0.1")}), EncodeAgentSuccess("root@10.0.0.1")},
      {"unknown target", Concat({{141}, SshString("root@10.9.9.9")}), EncodeAgentFailure("Unknown target")},
      {"targets mark the selected one",
       {139, 0, 0, 0, 0, 0, 0, 0, 100},
       FrameBuilder(140)
           .Raw(Concat({{0, 0, 0, 2},
                        SshString("host-00000"),
                        {0, 0, 0, 1},
                        SshString("root@10.0.0.0"),
                        {0},
                        {0, 0, 0, 1},
                        SshString("developers"),
                        SshString("host-00001"),
                        {0, 0, 0, 1},
                        SshString("root@10.0.0.1"),
                        {1},
                        {0, 0, 0, 1},
                        SshString("developers")}))
           .Finish()},
      {"select an AWS role", Concat({{144}, SshString("aws-admin")}), EncodeAgentSuccess("aws-admin")},
      {"AWS roles mark the selected one",
       {145, 0, 0, 0, 0, 0, 0, 0, 100},
       FrameBuilder(146)
           .Raw(Concat({SshString("aws-readonly|Read only"), {0}, SshString("aws-admin|Administrator"), {1}}))
           .Finish()},
  };
  for (const auto& c : steps) {
    auto r = process(c.body, authorizer_);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  ASSERT_NE(agent_->GetSelectedRole(), nullptr);
  EXPECT_EQ(agent_->GetSelectedRole()->Name, "developers");

  // The status reply: nine strings in the wire order.
  auto status = process({SSH2_AGENTC_STATUS_REQUEST}, authorizer_);
  ASSERT_TRUE(status.has_value());
  // The first 5 bytes are the length and type. The remaining nine strings are read by position,
  // and this test checks the first seven.
  auto fields = readStrings(*status, 5);
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[0], server_->BaseURL());
  EXPECT_FALSE(fields[1].empty());
  EXPECT_EQ(fields[2], "12.1");
  EXPECT_EQ(fields[3], "logged in");
  EXPECT_EQ(fields[4], "alice");
  EXPECT_EQ(fields[5], "root@10.0.0.1");
  EXPECT_EQ(fields[6], "developers");

  // A new login attempt clears every selection.
  login();
  EXPECT_EQ(agent_->GetSelectedRole(), nullptr);
  EXPECT_EQ(agent_->GetSelectedTarget(), nullptr);
  EXPECT_EQ(agent_->GetSelectedAWSRole(), nullptr);
}

// Every failure of the AWS roles list reads "Operation failed"; the roles
// list passes the server's error on.
TEST_F(AgentServerTest, AwsRoleListFailureIsOperationFailed) {
  login();
  // The rolestore knob makes the server answer with an HTML content type. Both list requests then
  // fail to decode, and the test compares how each failure is reported.
  knob("rolestore", R"({"content_type": "text/html"})");
  auto got = process({145, 0, 0, 0, 0, 0, 0, 0, 100}, authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeAgentFailure("Operation failed"));
  got = process({136, 0, 0, 0, 0, 0, 0, 0, 100}, authorizer_);
  ASSERT_TRUE(got.has_value());
  // Byte 4 is the type byte that follows the 4-byte length.
  ASSERT_EQ((*got)[4], SSH_AGENT_FAILURE);
  EXPECT_NE(*got, EncodeAgentFailure("Operation failed"));
  EXPECT_NE(*got, EncodeAgentFailure(""));
}

TEST_F(AgentServerTest, StatusAgainstAnUntrustedServer) {
  // This client never gets the fake CA added as a root, so certificate checks fail. The status
  // still fills in the local fields and reports the server version as a verification failure.
  auto untrusted = NewAgentHttpsClient(server_->BaseURL(), "Zelvo-SSH-Agent/12.1");
  auto o = NewAgentOAUTHClient(untrusted, "zelvo-ui", "", "/oauth-callback", "S256");
  agent_->SetRestClient(NewAgentRestClient(untrusted, o));
  const AgentStatus s = agent_->GetAgentStatus();
  EXPECT_EQ(s.ServerVersion, "(failed to verify server certificate)");
  EXPECT_EQ(s.LoginStatus, "logged out");
  EXPECT_EQ(s.Username, "");
  EXPECT_EQ(s.Server, server_->BaseURL());
  EXPECT_EQ(s.AgentVersion, "12.1");
}

TEST_F(AgentServerTest, IdentitiesListCertificatesPrincipalKeysThenTheEphemeralKey) {
  login();
  knob("hoststore", R"({"generate": {"count": 1, "principal": "root"}})");
  ASSERT_EQ(process(Concat({{138}, SshString("operations")}), authorizer_).value_or(Bytes{}),
            EncodeAgentSuccess("operations"));
  ASSERT_EQ(process(Concat({{141}, SshString("root@10.0.0.0")}), authorizer_).value_or(Bytes{}),
            EncodeAgentSuccess("root@10.0.0.0"));
  // The log is cleared so sentIdentities sees only the single identities request.
  server_->ClearRequestLog();

  auto got = process({SSH2_AGENTC_REQUEST_IDENTITIES}, authorizer_);
  ASSERT_TRUE(got.has_value());
  auto ids = identities(*got);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(keyType(ids[0].blob), "ssh-rsa-cert-v01@openssh.com");
  EXPECT_EQ(ids[0].comment, "Zelvo SSH certificate");
  EXPECT_EQ(keyType(ids[1].blob), "ssh-rsa");
  EXPECT_EQ(keyType(ids[2].blob), "ecdsa-sha2-nistp256");
  EXPECT_EQ(ids[3].blob, *ephemeral()->PublicKey()->Serialize());
  EXPECT_EQ(ids[3].comment, "ephemeral");

  // The request carried the selected target's and role's fields.
  auto sent = sentIdentities();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].HostID, "h-00000");
  EXPECT_EQ(sent[0].Hostname, "10.0.0.0");
  EXPECT_EQ(sent[0].Username, "root");
  EXPECT_EQ(sent[0].Service, "SSH");
  EXPECT_EQ(sent[0].RoleID, "r-ops");
  // The public key goes over the wire as unpadded standard base64 of the serialized ephemeral key.
  EXPECT_EQ(sent[0].PublicKey, misc::RawStdEncoding.EncodeToString(*ephemeral()->PublicKey()->Serialize()));

  // Both principal keys now sign on this keyring, on the server.
  for (size_t k : {size_t{1}, size_t{2}}) {
    // The RSA key is sent flag 2, which in the OpenSSH agent protocol asks for rsa-sha2-256. The
    // EC key is sent 0. Each signature must verify against the listed blob and name the expected
    // algorithm.
    auto sig = process(SignRequest(ids[k].blob, "payload", k == 1 ? 2 : 0), authorizer_);
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ((*sig)[4], SSH2_AGENT_SIGN_RESPONSE) << k;
    secsh::Reader in(*sig);
    (void)in.Take(5);
    auto blob = secsh::DecodeData(in);
    ASSERT_TRUE(blob.has_value());
    auto key = secsh::DecodePublicKey(ids[k].blob, "", "", "");
    ASSERT_TRUE(key.has_value());
    const Bytes payload = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    EXPECT_TRUE((*key)->VerifySsh(payload, *blob).has_value()) << k;
    secsh::Reader sr(*blob);
    EXPECT_EQ(secsh::AsText(*secsh::DecodeDataView(sr)), k == 1 ? "rsa-sha2-256" : "ecdsa-sha2-nistp256");
  }

  // Another keyring never saw these keys.
  Context other = NewContext();
  const Bytes body = SignRequest(ids[1].blob, "payload", 0);
  auto refused = agent_->ProcessMessage(secsh::Reader(body), other, authorizer_);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, EncodeAgentFailure(""));
}

// An identities answer holds what OpenSSH's clients read, at most 2,048
// identities and 256 KiB: 2,000 principal keys are listed in full; of more,
// or of larger ones, the server's first identities in their order, and the
// agent's own key last whatever the server sent.
TEST_F(AgentServerTest, IdentitiesAnswerHoldsWhatSshClientsRead) {
  login();
  // The fixed EC principal key's blob, for a forced reply of large entries.
  auto state = server_->Control("authorizer");
  ASSERT_TRUE(state.has_value());
  std::string ec;
  for (const auto& k : (*state)["principal_keys"]) {
    if (k["id"] == "principal-ec") ec = k["public_key_string"].get<std::string>();
  }
  // Keeps the text after the first space and drops the '=' padding, so the forced JSON carries the
  // key in unpadded form.
  ec = ec.substr(ec.find(' ') + 1);
  while (!ec.empty() && ec.back() == '=') ec.pop_back();
  std::string forced = R"({"force": {"identities": {"status": 200, "content_type": "application/json", "body": )"
                       R"("{\"principal_keys\": [)";
  // The forced body lists 1000 copies of the EC key, each with a 300-character comment. This
  // exceeds the byte cap well before the count cap.
  for (int i = 0; i < 1000; ++i) {
    forced += Format(R"(%s{\"id\": \"k%d\", \"comment\": \"%s\", \"public_key\": \"%s\"})", i ? ", " : "", i,
                     std::string(300, 'c'), ec);
  }
  forced += R"(]}"}}})";
  // `own` is the byte size of the agent's own entry, which is always appended last and must fit.
  const size_t own = secsh::AgentSerializePublicKey(*ephemeral()->PublicKey())->size();  // the whole entry
  struct Case {
    const char* name;
    std::string knobs;
    size_t server;  // identities the server sent
    size_t listed;  // of them in the answer, then the agent's own key
  };
  const Case cases[] = {
      {"2,000 principal keys", R"({"many_principal_keys": 2000})", 2003, 2003},
      {"2,100 principal keys", R"({"many_principal_keys": 2100})", 2103, 2047},
      {"1,000 keys with long comments", forced, 1000, (kMaxIdentitiesAnswerBytes - 5 - own) / (4 + 104 + 4 + 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knob("authorizer", R"({"reset": true})");
    knob("authorizer", c.knobs);
    auto got = process({SSH2_AGENTC_REQUEST_IDENTITIES}, authorizer_);
    ASSERT_TRUE(got.has_value());
    // Subtracting 4 removes the length prefix; the cap applies to the body only.
    EXPECT_LE(got->size() - 4, kMaxIdentitiesAnswerBytes);
    auto ids = identities(*got);
    ASSERT_EQ(ids.size(), c.listed + 1);
    EXPECT_EQ(ids.back().blob, *ephemeral()->PublicKey()->Serialize());
    EXPECT_EQ(ids.back().comment, "ephemeral");
    // Cases with more than 1000 identities come from the server's generated list, where the first
    // three entries are fixed and the rest are named many-00000 upward.
    if (c.server > 1000) {
      EXPECT_EQ(keyType(ids[0].blob), "ssh-rsa-cert-v01@openssh.com");
      EXPECT_EQ(ids[1].comment, "Fake principal RSA");
      EXPECT_EQ(ids[2].comment, "Fake principal EC");
      for (size_t i = 3; i < c.listed; ++i) ASSERT_EQ(ids[i].comment, Format("many-%05d", i - 3)) << i;
    } else {
      for (size_t i = 0; i < c.listed; ++i) ASSERT_EQ(ids[i].comment, std::string(300, 'c')) << i;
    }
  }
}

TEST_F(AgentServerTest, IdentitiesWithoutCredentialsOrServerAreEmpty) {
  // An identities answer with zero entries: length 5 covers the type byte and a 32-bit count of 0.
  const Bytes empty = {0, 0, 0, 5, 12, 0, 0, 0, 0};
  // Neither a request authorizer nor a stored one: sent without credentials and refused.
  server_->ClearRequestLog();
  // With no request authorizer and nothing stored from a login, the request is still sent. The log
  // line shows it had no Authorization header.
  auto got = process({SSH2_AGENTC_REQUEST_IDENTITIES}, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, empty);
  auto sent = requestsTo("/ca/authorize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("Authorization"), std::string::npos) << sent[0];
  // Nothing selected: the target and role fields stay out of the request.
  auto body = sentIdentities();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].HostID + body[0].Hostname + body[0].Username + body[0].Service + body[0].RoleID, "");

  // A lapsed OAuth login is reported to the callback and the request still goes out.
  login_errors_.clear();
  // Passing authorizer_ without logging in leaves no token. The agent reports this once through
  // the login error callback, sends the request anyway, and gets back an empty list.
  got = process({SSH2_AGENTC_REQUEST_IDENTITIES}, authorizer_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, empty);
  EXPECT_EQ(login_errors_, std::vector<std::string>{"No access token available"});

  // No server at all.
  auto gone = api::NewClient("https://127.0.0.1:1/api/authorizer/v1", https_->HttpsClient(), nullptr);
  ASSERT_TRUE(gone.has_value());
  agent_->SetAPIClient(*gone);
  got = process({SSH2_AGENTC_REQUEST_IDENTITIES}, api::NewPasswordAuthorizer("alice", "alice-password"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, empty);
}

// The gateway requests sign with the agent's signer credentials, whatever
// authorizer the caller passes.
TEST_F(AgentServerTest, GatewayRequestsUseTheSignerCredentials) {
  // The signer credentials are set on the agent. The password authorizer passed below is wrong on
  // purpose, to show it is ignored for these requests.
  agent_->SetSigner("gw-1", "ZmFrZSBnYXRld2F5IHNpZ25lciBzZWNyZXQh");
  const AuthorizerPtr password = api::NewPasswordAuthorizer("nobody", "wrong");
  auto got = process({SSH2_AGENTC_REQUEST_HEALTH_CHECK}, password);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, EncodeAgentSuccess(""));

  // The health errors knob makes the check fail, and the reply's first string carries the server's
  // message.
  knob("authorizer", R"({"health_errors": ["database down"]})");
  got = process({SSH2_AGENTC_REQUEST_HEALTH_CHECK}, password);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[4], SSH_AGENT_FAILURE);
  EXPECT_NE(readStrings(*got, 5).at(0).find("database down"), std::string::npos);

  // A gateway identities request with five strings yields the same four-entry layout as a normal
  // listing, certificate first.
  got = process(
      Concat({{124}, SshString("alice"), SshString("ldap"), SshString("42"), SshString("root"), SshString("db1")}),
      password);
  ASSERT_TRUE(got.has_value());
  auto ids = identities(*got);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].comment, "Zelvo SSH certificate");

  // A principal key from that answer signs under the gateway authorizer.
  auto sig = process(SignRequest(ids[1].blob, "x", 4), nullptr);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ((*sig)[4], SSH2_AGENT_SIGN_RESPONSE);

  // A wrong secret is refused by the service: an empty answer, not an error.
  agent_->SetSigner("gw-1", "b3RoZXI=");
  got = process(Concat({{124}, SshString("alice"), SshString(""), SshString(""), SshString(""), SshString("")}),
                password);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
}

// A session bind is checked whole (its host key's signature of the session
// included); one with the forwarding flag limits its connection to listing
// and signing for good, and another bind does not lift that.
TEST_F(AgentServerTest, SessionBindWithForwardingLimitsItsConnection) {
  // The host key and the signature over "session id" both come from the ephemeral key. The bind is
  // therefore valid only when its session field matches what was signed.
  auto hostKey = ephemeral()->PublicKey()->Serialize();
  ASSERT_TRUE(hostKey.has_value());
  auto signature = secsh::SignSsh(*ephemeral(), "rsa-sha2-256", secsh::AsBytes("session id"));
  ASSERT_TRUE(signature.has_value());
  // Builds the extension message: its name, the host key, the session id, the signature, then
  // whatever flag bytes the case supplies.
  const auto bind = [&](Bytes flag, std::string_view session = "session id") {
    return Concat({{SSH_AGENTC_EXTENSION}, SshString("session-bind@openssh.com"), SshString(*hostKey),
                   SshString(session), SshString(*signature), flag});
  };
  const Bytes invalid = EncodeAgentFailure("Invalid session-bind@openssh.com request");
  const struct {
    const char* name;
    Bytes body;
    Bytes reply;
  } refused[] = {
      {"another extension", Concat({{SSH_AGENTC_EXTENSION}, SshString("other@example.com")}),
       EncodeAgentFailure("Unknown message type 27")},
      {"flag missing", bind({}), invalid},
      {"flag neither 0 nor 1", bind({2}), invalid},
      {"bytes after the flag", bind({1, 0}), invalid},
      {"signature of another session", bind({1}, "other session"), invalid},
  };
  // None of the refused binds may change the keyring's forwarded state.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = process(c.body, authorizer_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.reply);
    EXPECT_FALSE(keyring_.Forwarded());
  }
  const Bytes success{0, 0, 0, 1, SSH_AGENT_SUCCESS};
  // A bind with flag 0 succeeds without limiting the connection. Once flag 1 is seen, a later flag
  // 0 does not clear the limit.
  EXPECT_EQ(process(bind({0}), authorizer_), success);
  EXPECT_FALSE(keyring_.Forwarded());
  EXPECT_EQ(process(bind({1}), authorizer_), success);
  EXPECT_EQ(process(bind({0}), authorizer_), success);
  EXPECT_TRUE(keyring_.Forwarded());

  const Bytes notHere = EncodeAgentFailure(Agent::kForwardedRefusal);
  // Logout, status, login and the roles list are all refused with the same fixed message once the
  // connection is forwarded.
  for (const Bytes& control : {Bytes{SSH2_AGENTC_LOGOUT}, Bytes{SSH2_AGENTC_STATUS_REQUEST},
                               Concat({{SSH2_AGENTC_LOGIN}, SshString("alice"), SshString("alice-password")}),
                               Concat({{SSH2_AGENTC_ROLES_REQUEST}, {0, 0, 0, 0, 0, 0, 0, 10}})}) {
    EXPECT_EQ(process(control, authorizer_), notHere) << int(control[0]);
  }
  // Signing with a key held in the keyring and listing identities still work on a forwarded
  // connection.
  auto sig = process(SignRequest(*hostKey, "payload", 2), authorizer_);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ((*sig)[4], SSH2_AGENT_SIGN_RESPONSE);
  auto ids = process(Bytes{SSH2_AGENTC_REQUEST_IDENTITIES}, authorizer_);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ((*ids)[4], SSH2_AGENT_IDENTITIES_ANSWER);
}

}  // namespace
}  // namespace zelvo::agent
