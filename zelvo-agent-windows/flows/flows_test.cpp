#include "zelvo-agent-windows/flows/flows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "lib/secsh/agent/agent-https-client.h"
#include "lib/utils/http/http.h"
#include "tests/fake-server/fake_server_suite.h"
#include "zelvo-agent-windows/registry/fake-registry.h"

namespace zelvo::winagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers the flows' windows from queues and records what they were shown.
struct ScriptedUI final : FlowUI {
  std::deque<std::optional<UserCredentials>> logins;
  std::deque<std::optional<std::string>> answers;
  std::optional<ConnectionSettings> choice;
  Status launch;
  std::vector<std::string> shown;
  std::optional<ConnectionsView> view;

  std::optional<UserCredentials> GetUserCredentials(std::string_view server) override {
    shown.push_back("login " + std::string(server));
    // Calling front() on an empty deque is undefined, so each test queues one entry for every
    // login window it expects; a none entry plays a cancelled window.
    auto a = logins.front();
    logins.pop_front();
    return a;
  }
  std::optional<MFAResponse> GetMFAAnswer(std::string_view instructions, std::string_view challenge,
                                          bool echo) override {
    shown.push_back("mfa " + std::string(instructions) + "|" + std::string(challenge) + (echo ? "|echo" : ""));
    auto a = answers.front();
    answers.pop_front();
    // A queued none plays a cancelled challenge window.
    if (!a) return std::nullopt;
    return MFAResponse{*a};
  }
  std::optional<ConnectionSettings> GetConnectionSettings(const ConnectionsView& v) override {
    shown.push_back("connections");
    // The last view shown is kept, so a test can check what the dialog was given.
    view = v;
    // The same choice comes back each time the dialog opens, until the test changes it.
    return choice;
  }
  // These are the defaults, whose labels the connections test expects to be PuTTY and PSFTP.
  ui::ConnectCommands GetConnectCommands() override { return ui::defaultConnectCommands(); }
  Status Connect(std::string_view label, const ui::ConnectCommands&, std::string_view target) override {
    shown.push_back("connect " + std::string(label) + " " + std::string(target));
    // launch starts as a default Status, which the flows treat as success; a test sets it to a
    // failure to see the flow pass that failure on.
    return launch;
  }
};

class FlowsTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    // Resetting both services gives every test the same accounts and the same two targets, so the
    // expected session names are known.
    control("auth", R"({"reset": true})");
    control("hoststore", R"({"reset": true, "generate": {"count": 2, "principal": "root", "role_id": "r-ops",
                             "role_name": "operations"}})");
    tray = newTray(server_->BaseURL());
  }
  // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<TrayAgent> newTray(std::string_view endpoint) {
    auto clients = makeAPIClient(endpoint, server_->ReadDer("ca.der"));
    EXPECT_TRUE(clients) << clients.error().Message();
    auto key = makeEphemeralKey(1);
    EXPECT_TRUE(key);
    return std::make_unique<TrayAgent>(std::move(*clients), *key);
  }
  void control(const std::string& service, const std::string& knobs) {
    // The test-control endpoint is reached through a client of its own, not through the tray's
    // clients.
    auto https = agent::NewAgentHttpsClient(server_->BaseURL(), "");
    ASSERT_TRUE(https->AddRootCA(server_->ReadDer("ca.der")));
    // The knobs go as the body of a POST to /_test/<service>; any status other than 200 fails the
    // test.
    auto resp = https->HttpsClient()->Do({"POST", server_->BaseURL() + "/_test/" + service, {}, knobs});
    ASSERT_TRUE(resp && resp->status_code == 200) << service << ": " << (resp ? resp->body : resp.error().Message());
  }
  // This is what serverName makes of the fake server's base URL, and so what the login window is
  // shown.
  std::string host() { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::string> sessions() {
    std::vector<std::string> names;
    for (const auto& [name, values] : registry.sessions) names.push_back(name);
    return names;
  }

  std::unique_ptr<TrayAgent> tray;
  fakes::FakeRegistry registry;
  ScriptedUI ui;
};

// alice's login needs only her password. bob's server asks for one challenge, so the MFA window
// follows the login window, showing the instruction and the prompt without echo.
TEST_F(FlowsTest, LoginWithPasswordAndOneChallengeWritesTheSessions) {
  struct Case {
    const char* user;
    const char* password;
    std::vector<std::string> shown;
  } cases[] = {
      {"alice", "alice-password", {}},
      {"bob", "bob-password", {"mfa Enter the code from your authenticator app|Code: "}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tray, so a login from the previous case does not carry over; the
    // registry and the record of shown windows are cleared as well.
    tray = newTray(server_->BaseURL());
    registry.sessions.clear();
    ui.shown.clear();
    ui.logins = {UserCredentials{c.user, c.password}};
    // An answer is queued for both cases; alice's answer stays unused because her login asks no
    // challenge.
    ui.answers = {"123456"};
    auto st = login(*tray, registry, ui);
    ASSERT_TRUE(st) << c.user << ": " << st.error().Message();
    std::vector<std::string> want = {"login " + host()};
    want.insert(want.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(ui.shown, want);
    EXPECT_THAT(sessions(), ElementsAre("root@10.0.0.0", "root@10.0.0.1")) << c.user;
  }
}

// A cancelled credentials window is no error. A cancelled challenge leaves the login unfinished,
// so the targets request fails with "Not logged in". carol's server asks a second challenge, which
// logIn does not answer, so that error comes back. "?" accepts any error message.
TEST_F(FlowsTest, LoginFailures) {
  struct Case {
    const char* name;
    std::optional<UserCredentials> login;
    std::deque<std::optional<std::string>> answers;
    std::string error;  // empty: none
  } cases[] = {
      {"credentials cancelled", std::nullopt, {}, ""},
      {"challenge cancelled", UserCredentials{"bob", "bob-password"}, {std::nullopt}, "Not logged in"},
      {"second challenge", UserCredentials{"carol", "carol-password"}, {"4321"}, "Challenge response required"},
      {"wrong answer", UserCredentials{"bob", "bob-password"}, {"000000"}, "?"},
      {"wrong password", UserCredentials{"alice", "nope"}, {}, "?"},
  };
  for (const auto& c : cases) {
    tray = newTray(server_->BaseURL());
    registry.sessions.clear();
    ui.logins = {c.login};
    ui.answers = c.answers;
    auto st = login(*tray, registry, ui);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      if (c.error != "?") {
        EXPECT_EQ(st.error().Message(), c.error) << c.name;
      }
    }
    // No case reaches the session rewrite, so the registry stays empty, including in the cancelled
    // case.
    EXPECT_TRUE(sessions().empty()) << c.name;
  }
}

TEST_F(FlowsTest, NoServerAndAClearedAuthorizer) {
  // A tray made with the endpoint "zelvo" has no server URL, so login fails before any window
  // opens.
  auto none = newTray("zelvo");
  auto st = login(*none, registry, ui);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Zelvo Server URL missing from settings");
  EXPECT_TRUE(ui.shown.empty());

  // A logout over the channel cleared the stored authorizer: login stores one again.
  tray->Agent().SetAuthorizer(nullptr);
  // With no authorizer stored, login gives the current OAuth client a new one and then logs in as
  // usual.
  ui.logins = {UserCredentials{"alice", "alice-password"}};
  ASSERT_TRUE(login(*tray, registry, ui));
  EXPECT_NE(tray->Agent().GetAuthorizer(), nullptr);
}

TEST_F(FlowsTest, ConnectionsWhileLoggedOutOpensNothing) {
  // With no login, the REST client's login status fails, and the flow stops before it fetches
  // anything or opens the dialog.
  auto st = connectionsDialog(*tray, registry, ui);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("logged out"));
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(FlowsTest, ConnectionsAppliesTheChoiceAndConnects) {
  ui.logins = {UserCredentials{"alice", "alice-password"}};
  ASSERT_TRUE(login(*tray, registry, ui));
  ui.shown.clear();
  // The sessions are cleared here so the check below shows that connectionsDialog rewrites them
  // itself.
  registry.sessions.clear();

  // The fields are the role, the target, the client label and the connect flag, in that order.
  ui.choice = ConnectionSettings{"operations", "root@10.0.0.1", "PSFTP", true};
  // The launch failure comes back unchanged as the flow's status.
  ui.launch = Fail("Failed to launch cmd.exe /C exit 1: exit status 1");
  auto st = connectionsDialog(*tray, registry, ui);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failed to launch cmd.exe /C exit 1: exit status 1");
  EXPECT_THAT(ui.shown, ElementsAre("connections", "connect PSFTP root@10.0.0.1"));
  ASSERT_TRUE(ui.view);
  EXPECT_EQ(ui.view->user, "alice");
  EXPECT_EQ(ui.view->server, host());
  EXPECT_THAT(ui.view->roles, ::testing::Contains("operations"));
  // No role has been selected yet, so the view carries none.
  EXPECT_EQ(ui.view->selectedRole, std::nullopt);
  ASSERT_EQ(ui.view->targets.size(), 2u);
  EXPECT_EQ(ui.view->targets[1].services.at(0).host, "10.0.0.1");
  EXPECT_THAT(ui.view->clients, ElementsAre("PuTTY", "PSFTP"));
  EXPECT_THAT(sessions(), ElementsAre("root@10.0.0.0", "root@10.0.0.1")) << "sessions not fresh before the dialog";
  // Selected all the same.
  ASSERT_TRUE(tray->Agent().GetSelectedRole());
  EXPECT_EQ(tray->Agent().GetSelectedRole()->Name, "operations");
  ASSERT_TRUE(tray->Agent().GetSelectedTarget());
  EXPECT_EQ(tray->Agent().GetSelectedTarget()->TargetString(), "root@10.0.0.1");

  // Reopened: the selections are shown; Cancel's role and target are applied, nothing started.
  ui.shown.clear();
  // With an empty role and target and connect false, the flow still applies them, and that clears
  // both selections.
  ui.choice = ConnectionSettings{"", "", "", false};
  ASSERT_TRUE(connectionsDialog(*tray, registry, ui));
  EXPECT_EQ(ui.view->selectedRole, "operations");
  EXPECT_EQ(ui.view->selectedTarget, "root@10.0.0.1");
  EXPECT_THAT(ui.shown, ElementsAre("connections"));
  EXPECT_FALSE(tray->Agent().GetSelectedRole());
  EXPECT_FALSE(tray->Agent().GetSelectedTarget());

  // SelectRole fails first, so SelectTarget is never called and the target cleared above stays
  // cleared.
  ui.choice = ConnectionSettings{"no-such-role", "root@10.0.0.1", "", false};
  st = connectionsDialog(*tray, registry, ui);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unknown role");
  EXPECT_FALSE(tray->Agent().GetSelectedTarget()) << "the target changed although the role failed";
}

TEST(Flows, ServerName) {
  // serverName keeps the port but drops the scheme and the path; text that yields no host is
  // returned as typed.
  EXPECT_EQ(serverName("https://zelvo.example:8443/base"), "zelvo.example:8443");
  EXPECT_EQ(serverName("https://zelvo.example"), "zelvo.example");
  EXPECT_EQ(serverName("not a url"), "not a url");
}

}  // namespace
}  // namespace zelvo::winagent
