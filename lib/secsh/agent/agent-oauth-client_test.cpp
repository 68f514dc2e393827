/*
 * Tests the OAuth client against a fake auth server that records the requests it receives and
 * counts how often each endpoint is used. Each test resets the fake's knobs, builds a client with
 * no secret and the S256 method, and drives its clock by hand, so expiry and refresh backoff are
 * checked against exact seconds. Knobs posts settings to the fake, Seen reads back what it last
 * received, and Counter reads one count from that record. The fake's tokens last 3600 s, as the
 * clock offsets assume, and its own test shows that it checks the PKCE verifier.
 */
#include "lib/secsh/agent/agent-oauth-client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/utils/http/http.h"
#include "lib/utils/json/json.h"
#include "tests/fake-server/fake_server_suite.h"

namespace zelvo::agent {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// A settable clock for token expiry: whole seconds plus milliseconds.
struct ManualClock {
  // Both fields are atomic because the threaded tests advance the clock from many tasks at once.
  std::atomic<int64_t> offset{0};
  std::atomic<int64_t> millis{0};
  // Fixed at construction, so each reading depends only on the two offsets.
  Clock::time_point base = Clock::now();
  AgentOAUTHClient::Clock Fn() {
    // The returned function captures this and is called under the client's lock.
    return [this] { return base + seconds(offset.load()) + std::chrono::milliseconds(millis.load()); };
  }
};

class OAuthClientTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    // This user agent is expected back as the User-Agent header of the authorize request.
    https_ = NewAgentHttpsClient(server_->BaseURL(), "Zelvo-SSH-Agent/12.1");
    // The client must trust the fake's own CA before any HTTPS request to it can succeed.
    ASSERT_TRUE(https_->AddRootCAFromFile(server_->CaCertFile()).has_value());
    // Each test starts from the fake's defaults.
    Knobs(R"({"reset": true})");
    client_ = NewAgentOAUTHClient(https_, "zelvo-ui", "", "/oauth-callback", "S256");
    client_->SetClock(clock_.Fn());
  }

  // Sets knobs of the fake's auth service.
  void Knobs(const std::string& body) {
    // The knob endpoint lies outside the auth prefix and is reached with the same HTTPS client as
    // the requests under test.
    http::Request req{"POST", server_->BaseURL() + "/_test/auth", {{"Content-Type", "application/json"}}, body};
    auto resp = https_->HttpsClient()->Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->status_code, 200) << resp->body;
  }

  json::Value Seen() {
    auto resp = https_->HttpsClient()->Do({"GET", server_->BaseURL() + "/_test/auth", {}, ""});
    EXPECT_TRUE(resp.has_value());
    // A reply that cannot be read is parsed as an empty object instead.
    auto parsed = json::Parse(resp ? resp->body : "{}");
    return parsed ? *parsed : json::Value::object();
  }
  // Each call fetches the whole record anew, so a count covers every request sent until then.
  int64_t Counter(const char* name) { return Seen()["counters"][name].get<int64_t>(); }

  // Success becomes an empty text, so results can be compared as plain strings.
  static std::string Text(const zelvo::Status& st) { return st ? "" : st.error().Message(); }

  std::shared_ptr<AgentHttpsClient> https_;
  std::shared_ptr<AgentOAUTHClient> client_;
  ManualClock clock_;
};

TEST_F(OAuthClientTest, LoginsWithZeroOneAndTwoChallenges) {
  struct Case {
    const char* user;
    const char* password;
    std::vector<std::vector<std::string>> challenges;  // instruction, challenge, echo, answer
  };
  const Case cases[] = {
      {"alice", "alice-password", {}},
      {"bob", "bob-password", {{"Enter the code from your authenticator app", "Code: ", "false", "123456"}}},
      {"carol",
       "carol-password",
       {{"Second factor required", "PIN: ", "false", "4321"}, {"", "Favourite colour: ", "true", "blue"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Each user starts from a logged-out client, so no challenge or token of the previous case
    // carries over.
    ASSERT_TRUE(client_->Logout().has_value());
    auto st = client_->Login(c.user, c.password);
    for (const auto& ch : c.challenges) {
      ASSERT_FALSE(st.has_value());
      ASSERT_TRUE(st.error() == api::ErrChallengeResponseRequired()) << st.error().Message();
      // While a challenge is pending, no token is held yet.
      EXPECT_EQ(Text(client_->Status()), "No access token available");
      auto info = client_->LoginChallenge();
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->Instruction, ch[0]);
      EXPECT_EQ(info->Challenge, ch[1]);
      EXPECT_EQ(info->Echo, ch[2] == "true");
      st = client_->LoginChallengeResponse(ch[3]);
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(client_->Status().has_value());
    auto token = client_->GetBearerToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_THAT(*token, ::testing::StartsWith("at-"));
    // A finished login leaves no challenge behind.
    EXPECT_EQ(client_->LoginChallenge().error().Message(), "No challenge");
  }
  // A reply with both a code and a challenge is taken as the code.
  Knobs(R"({"login_reply": "code_and_mfa"})");
  // The first step asks for an answer, and the reply to the answer completes the login.
  EXPECT_EQ(Text(client_->Login("bob", "bob-password")), "Challenge response required");
  EXPECT_EQ(Text(client_->LoginChallengeResponse("123456")), "");
  EXPECT_TRUE(client_->Status().has_value());
}

TEST_F(OAuthClientTest, RequestsCarryTheExpectedQueryFormAndHeaders) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  json::Value seen = Seen();
  const std::string query = seen["last"]["authorize"]["query"].get<std::string>();
  auto parsed = http::ParseQuery(query);
  ASSERT_TRUE(parsed.has_value());
  const std::string state = (*parsed)["state"].at(0);
  const std::string challenge = (*parsed)["code_challenge"].at(0);
  // 22 is the unpadded base64 length of the 16 state bytes; 43 is the unpadded base64 length of a
  // 32-byte S256 digest.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(query, "client_id=zelvo-ui&code_challenge=" + challenge +
                       "&code_challenge_method=S256&redirect_uri=%2Foauth-callback&response_type=code&state=" + state +
                       "&user_agent=zelvo-agent");
  EXPECT_EQ(seen["last"]["authorize"]["headers"]["User-Agent"], "Zelvo-SSH-Agent/12.1");

  // The login step carries the session cookie set by the authorization reply, and JSON.
  EXPECT_EQ(seen["last"]["login"]["headers"]["Content-Type"], "application/json");
  // The login post must carry the cookie that the authorize reply set.
  EXPECT_THAT(seen["last"]["login"]["headers"]["Cookie"].get<std::string>(),
              ::testing::HasSubstr("zelvo_login_session="));
  // A password step sends no answer, so only these three keys appear.
  EXPECT_EQ(seen["last"]["login"]["keys"], json::Value::parse(R"(["username","password","token"])"));

  const json::Value& grant = seen["last"]["token_authorization_code"];
  EXPECT_EQ(grant["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  // With no secret there is no Authorization header, and client_id travels in the form instead.
  EXPECT_TRUE(grant["headers"]["Authorization"].is_null());
  EXPECT_THAT(grant["body"].get<std::string>(),
              ::testing::MatchesRegex("client_id=zelvo-ui&code=[-_A-Za-z0-9]+&code_verifier=[-_A-Za-z0-9]{43}"
                                      "&grant_type=authorization_code&redirect_uri=%2Foauth-callback"));

  // A refresh sends Basic credentials of the id and an empty secret.
  clock_.offset = 3600 - 59;
  ASSERT_TRUE(client_->GetBearerToken().has_value());
  const json::Value refresh = Seen()["last"]["token_refresh_token"];
  EXPECT_EQ(refresh["headers"]["Authorization"], "Basic emVsdm8tdWk6");
  EXPECT_THAT(
      refresh["body"].get<std::string>(),
      ::testing::MatchesRegex(
          "client_id=zelvo-ui&grant_type=refresh_token&refresh_token=rt-[-_A-Za-z0-9]+&user_agent=zelvo-agent"));
}

TEST_F(OAuthClientTest, ClientSecretTravelsAsBasicCredentials) {
  auto withSecret = NewAgentOAUTHClient(https_, "zelvo-ui", "s3cr=t", "/oauth-callback", "S256");
  ASSERT_TRUE(withSecret->Login("alice", "alice-password").has_value());
  const json::Value grant = Seen()["last"]["token_authorization_code"];
  EXPECT_EQ(grant["headers"]["Authorization"], http::BasicCredentials("zelvo-ui", "s3cr=t"));
  // With a secret, the grant carries it in the header and the form starts at code, with no
  // client_id.
  EXPECT_THAT(grant["body"].get<std::string>(), ::testing::StartsWith("code="));
}

// Each case resets the knobs, sets its own, logs out and expects one exact text; afterwards no
// token may be held. Texts from OAuth error bodies and request failures pass through, while state,
// code, Location and token-grant failures collapse to "Login failed: OAUTH error".
TEST_F(OAuthClientTest, LoginFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    const char* knobs;
    const char* user;
    const char* password;
    const char* answer;  // sent to the first challenge when not null
    const char* want;
  };
  const Case cases[] = {
      {"wrong password", "{}", "alice", "nope", nullptr, "Invalid grant: Invalid user name or password"},
      {"unknown user", "{}", "mallory", "x", nullptr, "Invalid grant: Invalid user name or password"},
      {"wrong answer", "{}", "bob", "bob-password", "000000", "Invalid grant: Invalid challenge response"},
      {"state mismatch", R"({"login_state_override": "forged"})", "alice", "alice-password", nullptr,
       "Login failed: OAUTH error"},
      {"missing code", R"({"login_reply": "no_code"})", "alice", "alice-password", nullptr,
       "Login failed: OAUTH error"},
      {"missing code after answer", R"({"login_reply": "no_code"})", "bob", "bob-password", "123456",
       "Login failed: OAUTH error"},
      {"web login", R"({"login_reply": "web_ui"})", "alice", "alice-password", nullptr,
       "Failed: Login through web UI is required"},
      {"authorize 302", R"({"authorize_status": 302})", "alice", "alice-password", nullptr,
       "unexpected http status 302"},
      {"authorize 400", R"({"authorize_status": 400})", "alice", "alice-password", nullptr,
       "Invalid OAUTH client: unknown client"},
      {"no Location", R"({"authorize_location": "none"})", "alice", "alice-password", nullptr,
       "redirect URL missing from authorization response"},
      {"Location without token", R"({"authorize_location": "no_token"})", "alice", "alice-password", nullptr,
       "Login failed: OAUTH error"},
      {"Location with two tokens", R"({"authorize_location": "two_tokens"})", "alice", "alice-password", nullptr,
       "Login failed: OAUTH error"},
      {"login 401", R"({"login_fail_status": 401})", "alice", "alice-password", nullptr, "http status 401"},
      {"login 400 plain", R"({"login_fail_status": 400})", "alice", "alice-password", nullptr, "http status 400"},
      {"login 400 unlisted code", R"({"login_fail_status": 400, "login_fail_body": {"error": "weird"}})", "alice",
       "alice-password", nullptr, "Unknown error: weird"},
      {"token grant refused", R"({"token_fail_status": 400})", "alice", "alice-password", nullptr,
       "Login failed: OAUTH error"},
      {"token without expiry", R"({"expires_in": 0})", "alice", "alice-password", nullptr, "Login failed: OAUTH error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Knobs(R"({"reset": true})");
    Knobs(c.knobs);
    ASSERT_TRUE(client_->Logout().has_value());
    auto st = client_->Login(c.user, c.password);
    // The answer goes to the first challenge, and the expected text is the reply to that answer.
    if (c.answer != nullptr) {
      ASSERT_FALSE(st.has_value());
      ASSERT_TRUE(st.error() == api::ErrChallengeResponseRequired()) << st.error().Message();
      st = client_->LoginChallengeResponse(c.answer);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(client_->Status().error() == api::ErrNoAccessToken());
  }
}

TEST_F(OAuthClientTest, TransportFailureShowsItsCauseWithoutMethodAndUrl) {
  // Port 1 on loopback is expected to refuse the connection, so the failure comes from the
  // transport. The text must keep its cause but carry no URL.
  auto nowhere = NewAgentHttpsClient("https://127.0.0.1:1", "Zelvo-SSH-Agent/12.1");
  auto client = NewAgentOAUTHClient(nowhere, "zelvo-ui", "", "/oauth-callback", "S256");
  auto st = client->Login("alice", "alice-password");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::Not(::testing::HasSubstr("https://")));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("Couldn't connect to server"));
}

TEST_F(OAuthClientTest, RejectedAnswerMayBeSentAgainAndLogoutEndsTheLogin) {
  // Before any Login there is no login state to answer.
  EXPECT_EQ(Text(client_->LoginChallengeResponse("123456")), "Login failed: invalid login state");
  ASSERT_TRUE(client_->Login("bob", "bob-password").error() == api::ErrChallengeResponseRequired());
  EXPECT_EQ(Text(client_->LoginChallengeResponse("999999")), "Invalid grant: Invalid challenge response");
  // Answer retry: the challenge is gone, the login token stays.
  EXPECT_EQ(client_->LoginChallenge().error().Message(), "No challenge");
  EXPECT_EQ(Text(client_->LoginChallengeResponse("123456")), "");
  EXPECT_TRUE(client_->Status().has_value());
  // A logged-in client has no login in progress.
  EXPECT_EQ(Text(client_->LoginChallengeResponse("123456")), "Login failed: invalid login state");

  ASSERT_TRUE(client_->Login("bob", "bob-password").error() == api::ErrChallengeResponseRequired());
  // Logging out in the middle of a challenge drops the login, so the answer has nothing to go to.
  ASSERT_TRUE(client_->Logout().has_value());
  EXPECT_EQ(Text(client_->LoginChallengeResponse("123456")), "Login failed: invalid login state");
  EXPECT_TRUE(client_->GetBearerToken().error() == api::ErrNoAccessToken());
}

TEST_F(OAuthClientTest, RefreshHappensInsideTheMarginOnly) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string first = *client_->GetBearerToken();
  // With 3600, 61 and 60 s left, no refresh is sent: the rule needs now + 60 > expiry, which 60 s
  // left does not meet.
  for (int64_t left : {3600, 61, 60}) {
    clock_.offset = 3600 - left;
    EXPECT_EQ(*client_->GetBearerToken(), first) << left;
    EXPECT_EQ(Counter("refresh"), 0) << left;
  }
  // With 59 s left the token is due and is refreshed exactly once.
  clock_.offset = 3600 - 59;
  const std::string second = *client_->GetBearerToken();
  EXPECT_NE(second, first);
  EXPECT_EQ(Counter("refresh"), 1);
  // The new expiry counts from the refresh: 59 s later nothing is due.
  clock_.offset += 59;
  EXPECT_EQ(*client_->GetBearerToken(), second);
  EXPECT_EQ(Counter("refresh"), 1);

  // A reply without a refresh token keeps the old one, which still works.
  Knobs(R"({"refresh_omit_refresh_token": true})");
  // Each step adds 3541 s, which lands 59 s before the latest expiry.
  clock_.offset += 3600 - 59;
  const std::string third = *client_->GetBearerToken();
  EXPECT_NE(third, second);
  clock_.offset += 3600 - 59;
  const std::string fourth = *client_->GetBearerToken();
  EXPECT_NE(fourth, third);
  // Three refreshes in all: the second one without a new refresh token still let the third refresh
  // succeed.
  EXPECT_EQ(Counter("refresh"), 3);
}

TEST_F(OAuthClientTest, FailedRefreshKeepsTheTokenUntilItExpires) {
  Knobs(R"({"refresh_fail_status": 400})");
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string token = *client_->GetBearerToken();
  // With refreshes refused, the first one at 30 s left fails and sets a 1 s wait, so Status's ask
  // at the same instant sends nothing.
  clock_.offset = 3600 - 30;
  EXPECT_EQ(*client_->GetBearerToken(), token);
  EXPECT_TRUE(client_->Status().has_value());
  // The token has now expired. The second try runs 31 s after the first failure, and Status again
  // waits.
  clock_.offset = 3601;
  EXPECT_EQ(*client_->GetBearerToken(), token);
  EXPECT_TRUE(client_->Status().error() == api::ErrAccessTokenExpired());
  // An ask at the instant of a failure waits for the next attempt.
  EXPECT_EQ(Counter("refresh"), 2);
}

TEST_F(OAuthClientTest, FailedRefreshesBackOffUntilOneSucceeds) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string token = *client_->GetBearerToken();
  Knobs(R"({"refresh_fail_status": 500})");
  // Seconds after the token came due, and the refreshes sent by then: the
  // waits are 1, 2, 4, ... s while the token lasts (59 s), then no more than
  // 10 s.
  const std::pair<int64_t, int64_t> schedule[] = {{0, 1},  {0, 1},  {1, 2},  {2, 2},  {3, 3},  {6, 3},
                                                  {7, 4},  {15, 5}, {30, 5}, {31, 6}, {59, 6}, {60, 7},
                                                  {69, 7}, {70, 8}, {79, 8}, {80, 9}, {89, 9}};
  constexpr int64_t kDue = 3600 - 59;
  // Trace: failures at 0, 1, 3, 7, 15 and 31 s set waits of 1, 2, 4, 8, 16 and 32 s. At 60 s the
  // token has expired, so the 32 s wait is cut to 10 s and the refresh runs; after that it runs
  // every 10 s.
  for (const auto& [at, sent] : schedule) {
    clock_.offset = kDue + at;
    EXPECT_EQ(*client_->GetBearerToken(), token) << at;
    // The token of the login expires 59 s after it came due.
    const zelvo::Status st = client_->Status();
    // Status fails from 60 s on, because expiry is 59 s after due and must be strictly passed.
    EXPECT_EQ(st.has_value(), at < 60) << at;
    EXPECT_EQ(Counter("refresh"), sent) << at;
  }
  // The server answers again: the next due ask refreshes, later ones find nothing due.
  Knobs(R"({"refresh_fail_status": 0})");
  // The last failure was at 80 s with the wait cut to 10 s, so 90 s may refresh, and this time it
  // succeeds.
  clock_.offset = kDue + 90;
  const std::string fresh = *client_->GetBearerToken();
  EXPECT_NE(fresh, token);
  EXPECT_EQ(Counter("refresh"), 10);
  clock_.offset += 10;
  EXPECT_EQ(*client_->GetBearerToken(), fresh);
  EXPECT_EQ(Counter("refresh"), 10);
  // A success started the waits afresh: one failure waits 1 s again.
  Knobs(R"({"refresh_fail_status": 500})");
  // At the fresh token's expiry a refresh fails (the 11th). One second later the reset 1 s wait
  // lets the 12th run.
  clock_.offset = kDue + 90 + 3600;
  EXPECT_EQ(*client_->GetBearerToken(), fresh);
  clock_.offset += 1;
  EXPECT_EQ(*client_->GetBearerToken(), fresh);
  EXPECT_EQ(Counter("refresh"), 12);
}

// A token that expired while its refresh failed serves no request: once
// the server answers again, an ask within 10 s gets a fresh token, however
// long the failures went on; while the token lasted the waits grew as usual.
TEST_F(OAuthClientTest, ExpiredTokenIsRefreshedWithinTenSecondsOfARecoveredServer) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string token = *client_->GetBearerToken();
  Knobs(R"({"refresh_fail_status": 500})");
  // Asks every second for 200 s from when the token came due: it expires 59 s in.
  constexpr int64_t kDue = 3600 - 59;
  for (int64_t at = 0; at <= 200; ++at) {
    clock_.offset = kDue + at;
    EXPECT_EQ(*client_->GetBearerToken(), token) << at;
  }
  // At 0, 1, 3, 7, 15 and 31 s while it lasted, then every 10 s: at 60 to 200.
  EXPECT_EQ(Counter("refresh"), 6 + 15);
  Knobs(R"({"refresh_fail_status": 0})");
  std::string fresh = token;
  int64_t waited = 0;
  // The last failure at 200 s allows the next try at 210 s, within this loop's ten 1 s steps.
  while (fresh == token && waited < 10) {
    clock_.offset += 1;
    ++waited;
    fresh = *client_->GetBearerToken();
  }
  EXPECT_NE(fresh, token) << "still the expired token " << waited << " s after the server recovered";
  EXPECT_TRUE(client_->Status().has_value());
}

TEST_F(OAuthClientTest, NewLoginEndsTheRefreshWait) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  Knobs(R"({"refresh_fail_status": 500})");
  clock_.offset = 3600 - 59;
  for (int i = 0; i < 4; ++i) (void)client_->GetBearerToken();
  clock_.offset += 1;
  (void)client_->GetBearerToken();
  ASSERT_EQ(Counter("refresh"), 2);  // now waiting 2 s
  // The new login's token is due at once here (its "expires_in" is 30 s): its
  // first refresh is not held back by the old token's failures.
  Knobs(R"({"expires_in": 30})");
  // Login reset the wait, so the refresh that is due at once on the new 30 s token runs without
  // delay.
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  (void)client_->GetBearerToken();
  EXPECT_EQ(Counter("refresh"), 3);
  // Nor after a logout and login.
  ASSERT_TRUE(client_->Logout().has_value());
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  (void)client_->GetBearerToken();
  EXPECT_EQ(Counter("refresh"), 4);
}

TEST_F(OAuthClientTest, LoopingAskersSendFewRefreshesWhileRefreshFails) {
  // From when the token came due (it lasts 59 s more), and from when it has expired.
  for (const int64_t start : {3600 - 59, 3601}) {
    SCOPED_TRACE(start);
    Knobs(R"({"reset": true})");
    clock_.offset = 0;
    clock_.millis = 0;
    ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
    const std::string token = *client_->GetBearerToken();
    const int64_t before = Counter("refresh");
    Knobs(R"({"refresh_fail_status": 500})");
    clock_.offset = start;
    // Ten tasks ask in a loop, each ask 20 ms of the clock later, for 30 s.
    constexpr int kThreads = 10;
    constexpr int64_t kSpanMillis = 30'000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Each ask first advances the shared clock by 20 ms, so the ten tasks together make about
        // 1500 asks across 30 s of clock.
        while (clock_.millis.fetch_add(20) < kSpanMillis) {
          if (client_->GetBearerToken().value_or("") != token) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const int64_t sent = Counter("refresh") - before;
    // The upper bound leaves room beyond the few backoff slots for asks that land around a slot.
    EXPECT_LE(sent, 60);
    EXPECT_GE(sent, 5);  // at 0, 1, 3, 7 and 15 s, and then at 25 s once the token has expired
  }
}

TEST_F(OAuthClientTest, TokenWithoutRefreshTokenIsNeverRefreshed) {
  Knobs(R"({"issue_refresh_token": false})");
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string token = *client_->GetBearerToken();
  // Without a refresh token the held token is served up to and past its expiry. Status still
  // passes at 3600 s, because expiry must be strictly passed, and fails at 3601 s.
  clock_.offset = 3600;
  EXPECT_TRUE(client_->Status().has_value());
  clock_.offset = 3601;
  EXPECT_TRUE(client_->Status().error() == api::ErrAccessTokenExpired());
  EXPECT_EQ(*client_->GetBearerToken(), token);
  EXPECT_EQ(Counter("refresh"), 0);
}

TEST_F(OAuthClientTest, HugeExpiryDoesNotWrapIntoThePast) {
  // The largest int64 expires_in is capped at a century, so the expiry cannot wrap into the past.
  Knobs(R"({"expires_in": 9223372036854775807})");
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  // Fifty years on, the token is still valid and nothing is due.
  clock_.offset = int64_t{50} * 365 * 24 * 3600;
  EXPECT_TRUE(client_->Status().has_value());
  EXPECT_EQ(Counter("refresh"), 0);
}

TEST_F(OAuthClientTest, TokenTypeMustBeBearerInAnyCase) {
  const std::pair<const char*, bool> cases[] = {{"Bearer", true}, {"bEaReR", true}, {"mac", false}, {"", false}};
  for (const auto& [type, ok] : cases) {
    SCOPED_TRACE(type);
    Knobs(std::string(R"({"token_type": ")") + type + "\"}");
    // Even straight after a successful login, a token whose type is not bearer in some letter case
    // counts as no token.
    ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
    EXPECT_EQ(client_->GetBearerToken().has_value(), ok);
    EXPECT_EQ(client_->Status().has_value(), ok);
    if (!ok) {
      EXPECT_TRUE(client_->Status().error() == api::ErrNoAccessToken());
    }
  }
}

TEST_F(OAuthClientTest, ConcurrentAskersCauseOneRefresh) {
  ASSERT_TRUE(client_->Login("alice", "alice-password").has_value());
  const std::string before = *client_->GetBearerToken();
  // The fake delays its refresh reply by 0.2 s. The client's lock is held through it, so the other
  // askers wait and then find a fresh token, not a due one.
  Knobs(R"({"refresh_delay": 0.2})");
  // 10 s are left, inside the 60 s margin, so the first asker refreshes.
  clock_.offset = 3600 - 10;
  constexpr int kThreads = 12;
  std::vector<std::string> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Status runs the same due refresh as the bearer token.
      if (i % 3 == 0 && !client_->Status().has_value()) return;
      got[i] = client_->GetBearerToken().value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  // Only one refresh reaches the fake, and every asker gets the same new token.
  EXPECT_EQ(Counter("refresh"), 1);
  for (const auto& token : got) {
    EXPECT_NE(token, before);
    EXPECT_EQ(token, got[0]);
  }
}

TEST_F(OAuthClientTest, FakeRefusesAWrongPkceVerifier) {
  // The fake's check is what makes the logins above prove the client's PKCE pair.
  auto raw = https_->HttpsClientNoRedirect();
  const std::string base = server_->BaseURL() + "/auth/api/v1";
  // Hand-made requests pair a fixed challenge with a verifier that cannot match it, and the fake
  // must answer 400.
  auto auth = raw->Do({"GET",
                       base + "/oauth/authorize?client_id=zelvo-ui&code_challenge="
                              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
                              "&redirect_uri=x&response_type=code&state=s&user_agent=zelvo-agent",
                       {},
                       ""});
  ASSERT_TRUE(auth.has_value());
  ASSERT_EQ(auth->status_code, 307);
  auto loc = http::ParseUrl(auth->Header("Location"));
  ASSERT_TRUE(loc.has_value());
  const std::string token = loc->Query()["token"].at(0);
  auto login = raw->Do({"POST",
                        base + "/login",
                        {{"Content-Type", "application/json"}},
                        R"({"username":"alice","password":"alice-password","token":")" + token + "\"}"});
  ASSERT_TRUE(login.has_value());
  ASSERT_EQ(login->status_code, 200) << login->body;
  auto code = json::Parse(login->body);
  ASSERT_TRUE(code.has_value());
  auto grant =
      raw->Do({"POST",
               base + "/oauth/token",
               {{"Content-Type", "application/x-www-form-urlencoded"}},
               "client_id=zelvo-ui&code=" + (*code)["code"].get<std::string>() + "&code_verifier=" +
                   "wrong-verifier-wrong-verifier-wrong-verifier&grant_type=authorization_code&redirect_uri=x"});
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->status_code, 400);
  EXPECT_THAT(grant->body, ::testing::HasSubstr("PKCE verification failed"));
}

TEST_F(OAuthClientTest, CredentialRequestsNeverFollowARedirectOffTheirOrigin) {
  // Another https server that the client trusts, and one over plain http.
  auto trusted = testing::FakeServer::Start();
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  ASSERT_TRUE(https_->AddRootCAFromFile((*trusted)->CaCertFile()).has_value());
  testing::FakeServerOptions plain_options;
  plain_options.plain_http = true;
  auto plain = testing::FakeServer::Start(plain_options);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  const std::string away[] = {(*trusted)->BaseURL() + "/steal", (*plain)->BaseURL() + "/steal",
                              "//localhost:" + std::to_string((*trusted)->Port()) + "/steal"};
  const auto knob = [](const std::string& location) { return R"({"token_redirect": ")" + location + "\"}"; };
  for (const std::string& to : away) {
    Knobs(R"({"reset": true})");
    Knobs(knob(to));
    // The token endpoint answers with a redirect off the origin, and the grant must fail instead
    // of following it.
    const zelvo::Status grant = client_->Login("alice", "alice-password");
    EXPECT_FALSE(grant.has_value()) << to;
    // A second login then succeeds, and the knob is set again so that the refresh meets the
    // redirect.
    ASSERT_TRUE(client_->Login("alice", "alice-password").has_value()) << to;
    Knobs(knob(to));
    clock_.offset = 3600 - 1;  // inside the refresh margin
    EXPECT_TRUE(client_->GetBearerToken().has_value()) << to;
    clock_.offset = 0;
    // Two redirects were served, one for the grant and one for the refresh, but no refresh reached
    // the fake's refresh handler.
    EXPECT_EQ(Counter("token_redirect"), 2) << to;
    EXPECT_EQ(Counter("refresh"), 0) << to;
  }
  // Nothing else is ever sent from https to http.
  auto down = https_->HttpsClient()->Do(
      {"GET", server_->BaseURL() + "/_fake/redirect?to=" + http::QueryEscape((*plain)->BaseURL() + "/steal"), {}, ""});
  EXPECT_FALSE(down.has_value());
  // The other two servers received nothing at all.
  EXPECT_TRUE((*trusted)->RequestLog().empty());
  EXPECT_TRUE((*plain)->RequestLog().empty());
  // A redirect that keeps the origin is followed, body and all.
  for (const std::string& to :
       {server_->BaseURL() + "/auth/api/v1/oauth/token", std::string("/auth/api/v1/oauth/token")}) {
    Knobs(R"({"reset": true})");
    Knobs(knob(to));
    EXPECT_TRUE(client_->Login("alice", "alice-password").has_value()) << to;
    EXPECT_EQ(Counter("token_redirect"), 1) << to;
  }
}

TEST_F(OAuthClientTest, SecretsStayOutOfLogsAndTexts) {
  ::testing::internal::CaptureStderr();
  // Diagnostic output reaches the captured stderr, as the later checks for log lines show.
  diag::SetDiscard(false);
  Knobs(R"({"refresh_fail_status": 400})");
  ASSERT_TRUE(client_->Login("carol", "carol-password").error() == api::ErrChallengeResponseRequired());
  ASSERT_FALSE(client_->LoginChallengeResponse("wrong-4321").has_value());
  // A rejected first answer may be sent again correctly, which leads on to the second challenge.
  ASSERT_TRUE(client_->LoginChallengeResponse("4321").error() == api::ErrChallengeResponseRequired());
  ASSERT_TRUE(client_->LoginChallengeResponse("blue").has_value());
  const std::string token = *client_->GetBearerToken();
  json::Value seen = Seen();
  // The request texts of this login: its OAuth state, its code and PKCE verifier.
  std::vector<std::string> secrets = {"carol-password", "4321", "blue", token};
  const auto formValues = [&](const char* grant, const std::string& text) {
    auto form = http::ParseQuery(text);
    ASSERT_TRUE(form.has_value()) << grant;
    for (const char* name : {"state", "code", "code_verifier", "refresh_token"}) {
      if (form->contains(name)) secrets.push_back((*form)[name].at(0));
    }
  };
  formValues("authorize", seen["last"]["authorize"]["query"].get<std::string>());
  formValues("code", seen["last"]["token_authorization_code"]["body"].get<std::string>());
  // The secrets so far: the password, the two answers and the token, plus the state, code and
  // verifier of this login.
  ASSERT_EQ(secrets.size(), 7u);
  // The refresh is due and refused, so its failure text is logged.
  clock_.offset = 3600 - 1;
  (void)client_->GetBearerToken();
  // A refused grant and a reply with another state take the failure roads.
  Knobs(R"({"token_fail_status": 400})");
  EXPECT_FALSE(client_->Login("alice", "alice-password").has_value());
  // The code and verifier of the refused grant join the secrets.
  formValues("refused", Seen()["last"]["token_authorization_code"]["body"].get<std::string>());
  Knobs(R"({"token_fail_status": 0, "login_state_override": "other-state"})");
  const Status forged = client_->Login("alice", "alice-password");
  ASSERT_FALSE(forged.has_value());
  // The state of the forged login joins the secrets.
  formValues("forged", Seen()["last"]["authorize"]["query"].get<std::string>());
  const std::string rendering = client_->String();
  const std::string errors = Text(forged);
  const std::string log = ::testing::internal::GetCapturedStderr();
  seen = Seen();
  // The refresh token sent in the refused refresh request joins the secrets too.
  formValues("refresh", seen["last"]["token_refresh_token"]["body"].get<std::string>());
  for (const auto& secret : secrets) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(rendering, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_THAT(log, ::testing::HasSubstr("Access token granted: token expires "));
  // The refused refresh's OAuth error text appears in the log, but its token does not.
  EXPECT_THAT(log, ::testing::HasSubstr("Access token refresh failed: Invalid grant: refresh refused"));
  EXPECT_THAT(rendering, ::testing::MatchesRegex("https_client: '&\\{https://127.0.0.1:[0-9]+ Zelvo-SSH-Agent/12.1 "
                                                 "0x[0-9a-f]+ 0x[0-9a-f]+\\}' client_id: 'zelvo-ui' redirect_uri: "
                                                 "'/oauth-callback' pkce_challenge: '[-_A-Za-z0-9]{43}' "
                                                 "pkce_challenge_method: 'S256'"));
}

}  // namespace
}  // namespace zelvo::agent
