// Saved sessions over an in-memory registry: which sessions are written for
// the targets, which are removed, PuTTY's name escaping and the port rules,
// and the failures that are logged and skipped.

#include "zelvo-agent-windows/core/putty-settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/registry/fake-registry.h"

namespace zelvo::winagent {
namespace {

using fakes::FakeRegistry;
using fakes::Values;

// Builds one host whose services are the given (user, host text) pairs, in order.
agent::TargetHost host(std::vector<std::pair<std::string, std::string>> services) {
  agent::TargetHost h;
  for (auto& [user, name] : services) {
    agent::TargetService s;
    s.UserName = user;
    s.HostName = name;
    h.TargetServices.push_back(s);
  }
  return h;
}

// These are the five values writeSession stores when every write succeeds. PortNumber is a DWORD
// and the rest are strings.
Values written(std::string host, uint32_t port, std::string user) {
  return {{"ZelvoManaged", std::string("true")},
          {"Protocol", std::string("ssh")},
          {"Hostname", std::move(host)},
          {"PortNumber", port},
          {"UserName", std::move(user)}};
}

class Sessions : public ::testing::Test {
 protected:
  // Logs are discarded by default so that only logOf's captures see any output.
  void SetUp() override { diag::SetDiscard(true); }
  // Runs `f` with the diagnostic log captured and returns the log.
  template <typename F>
  std::string logOf(F f) {
    // Discarding is turned off just for f while stderr is captured, so the returned text is
    // exactly what f logged.
    diag::SetDiscard(false);
    ::testing::internal::CaptureStderr();
    f();
    std::string log = ::testing::internal::GetCapturedStderr();
    diag::SetDiscard(true);
    return log;
  }
  FakeRegistry reg;
};

TEST(SessionName, PuttyEscaping) {
  // Covers each escaped class: blank, backslash, '*', '?', '%', a leading dot, control bytes, DEL
  // and UTF-8 bytes. ':', '/', '@' and the other punctuation stay, and the empty name stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"alice@db1:2222", "alice@db1:2222"},
      {"alice@ext1/10.0.0.5:22", "alice@ext1/10.0.0.5:22"},
      {"a b", "a%20b"},
      {"dom\\user@h", "dom%5Cuser@h"},
      {"a*?%", "a%2A%3F%25"},
      {".hidden@h", "%2Ehidden@h"},
      {"a.b@h.", "a.b@h."},
      {"tab\there", "tab%09here"},
      {"del\x7f", "del%7F"},
      {"\xc3\xa9@h", "%C3%A9@h"},
      {"~!#$&()[]{}'\"<>|=+,;^`", "~!#$&()[]{}'\"<>|=+,;^`"},
      {"", ""},
  };
  for (const auto& [name, escaped] : cases) EXPECT_EQ(escapeSessionName(name), escaped) << name;
}

TEST(SessionName, PortNumbers) {
  // Covers octal reading, bad digits, zero, values above 65535 (which are not clamped) and the
  // 2^31-1 boundary in both decimal and octal.
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 22},
      {"2222", 2222},
      {"22", 22},
      {"022", 18},
      {"08", 22},
      {"0", 0},
      {"00", 0},
      {"65536", 65536},
      {"2147483647", 2147483647u},
      {"2147483648", 22},
      {"99999999999999999999", 22},
      {"017777777777", 2147483647u},
      {"020000000000", 22},
  };
  for (const auto& [port, number] : cases) EXPECT_EQ(sessionPortNumber(port), number) << port;
}

TEST_F(Sessions, WritesOneSubkeyPerTargetService) {
  std::vector<agent::TargetHost> targets = {
      host({{"alice", "db1:2222"}, {"alice", "db2"}}),
      host({{"bob", "ext1/10.0.0.5:22"}, {"carol", "[::1]:2200"}, {"dom user", "h:08"}}),
  };
  // Five services over two hosts give five subkeys. "h:08" is not a valid octal port, so it falls
  // back to 22. "dom user" is escaped in the subkey name while UserName keeps the blank.
  ASSERT_TRUE(initZelvoSessionRegistry(reg, targets));
  EXPECT_EQ(reg.sessions, (std::map<std::string, Values>{
                              {"alice@db1:2222", written("db1", 2222, "alice")},
                              {"alice@db2", written("db2", 22, "alice")},
                              {"bob@ext1/10.0.0.5:22", written("ext1/10.0.0.5", 22, "bob")},
                              {"carol@[::1]:2200", written("::1", 2200, "carol")},
                              {"dom%20user@h:08", written("h", 22, "dom user")},
                          }));
  // The last recorded call creates the sessions key with kKeyAllAccess, whose value 0xF003F shows
  // in decimal as 983103.
  EXPECT_EQ(reg.calls.back(), "create SOFTWARE\\SimonTatham\\PuTTY\\Sessions 983103");
}

TEST_F(Sessions, ClearingKeepsUserSessionsAndSavedOnes) {
  // Only agent-written (marker, no Font) and marker-any-text (empty marker, no Font) fit the
  // removal rule. The others lack a string marker, have a Font, or have a Font of another type.
  reg.sessions = {
      {"agent-written", written("a", 22, "u")},
      {"saved-in-putty", written("b", 22, "u")},
      {"users-own", {{"Hostname", std::string("c")}}},
      {"marker-not-a-string", {{"ZelvoManaged", uint32_t{1}}}},
      {"font-not-a-string", {{"ZelvoManaged", std::string("yes")}, {"Font", uint32_t{3}}}},
      {"marker-any-text", {{"ZelvoManaged", std::string("")}}},
  };
  reg.sessions["saved-in-putty"]["Font"] = std::string("Courier New");
  ASSERT_TRUE(clearZelvoSessionRegistry(reg));
  std::set<std::string> left;
  for (auto& [name, values] : reg.sessions) left.insert(name);
  // The user's own session, the one saved from PuTTY and both type mismatches survive. The open
  // uses kKeyEnumerateSubKeys, which shows as 8.
  EXPECT_EQ(left, (std::set<std::string>{"saved-in-putty", "users-own", "marker-not-a-string", "font-not-a-string"}));
  // Removal happens after the enumeration, in its order.
  EXPECT_EQ(reg.calls, (std::vector<std::string>{"open SOFTWARE\\SimonTatham\\PuTTY\\Sessions 8",
                                                 "delete agent-written", "delete marker-any-text"}));
}

TEST_F(Sessions, EmptyListRemovesStaleSessionsAndCreatesNothing) {
  reg.sessions = {{"gone@old", written("old", 22, "gone")}};
  // The first pass deletes the stale session and, with no targets, never touches the key again.
  ASSERT_TRUE(initZelvoSessionRegistry(reg, {}));
  EXPECT_TRUE(reg.sessions.empty());
  reg.sessions_exist = false;
  reg.calls.clear();
  // With no sessions key at all, clearing fails with not-found, which init ignores, and nothing is
  // created: the open is the only call.
  ASSERT_TRUE(initZelvoSessionRegistry(reg, {}));
  EXPECT_EQ(reg.calls, std::vector<std::string>{"open SOFTWARE\\SimonTatham\\PuTTY\\Sessions 8"});
}

TEST_F(Sessions, MissingSessionsKeyIsCreatedAndNotLogged) {
  reg.sessions_exist = false;
  // Clearing on its own reports the missing key. Init swallows that error without logging and then
  // creates the key to write the session.
  EXPECT_EQ(clearZelvoSessionRegistry(reg).error(), ErrRegistryFileNotFound());
  std::string log = logOf([&] { ASSERT_TRUE(initZelvoSessionRegistry(reg, {host({{"alice", "db1"}})})); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(reg.sessions.at("alice@db1"), written("db1", 22, "alice"));
}

TEST_F(Sessions, RewriteMarksTheUsersSessionOfTheSameNameAndKeepsItsOtherValues) {
  // alice@db1 is the user's own session (no marker). alice@db2 was written by the agent and later
  // saved from PuTTY, so its Font keeps it through clearing.
  reg.sessions = {{"alice@db1", {{"Hostname", std::string("old")}, {"TerminalType", std::string("xterm")}}},
                  {"alice@db2", written("db2", 22, "alice")}};
  reg.sessions["alice@db2"]["Font"] = std::string("Consolas");
  // Two services of one user and host share a subkey; the later one wins.
  ASSERT_TRUE(initZelvoSessionRegistry(
      reg, {host({{"alice", "db1"}}), host({{"alice", "db1:2200"}, {"alice", "db2"}}), host({{"alice", "db1"}})}));
  // The user's session gains the marker and the written values over its old Hostname. Its
  // TerminalType survives because writeSession sets only its own five values.
  Values db1 = written("db1", 22, "alice");
  db1["TerminalType"] = std::string("xterm");
  EXPECT_EQ(reg.sessions.at("alice@db1"), db1);
  // A different port gives a different subkey name, so this service does not overwrite alice@db1.
  EXPECT_EQ(reg.sessions.at("alice@db1:2200"), written("db1", 2200, "alice"));
  // The rewrite sets only its five values, so the Font that saved alice@db2 from clearing is still
  // there.
  EXPECT_EQ(std::get<std::string>(reg.sessions.at("alice@db2").at("Font")), "Consolas");
}

TEST_F(Sessions, FailuresAreLoggedAndSkipped) {
  reg.sessions = {{"a", written("a", 22, "u")}, {"b", written("b", 22, "u")}, {"c", written("c", 22, "u")}};
  reg.fail_delete = {"a"};
  // Enumeration fails at index 2, the third subkey in order, which the log reports as 3.
  reg.fail_enum_at = 2;
  std::string log = logOf([&] { ASSERT_TRUE(clearZelvoSessionRegistry(reg)); });
  EXPECT_NE(log.find("RegEnumKeyExW(3): enumeration broke\n"), std::string::npos) << log;
  EXPECT_NE(log.find("RegDeleteTreeW(a): Access is denied. (0x5)\n"), std::string::npos) << log;
  EXPECT_EQ(reg.sessions.size(), 2u);  // a could not go, b went, c was never reached
  EXPECT_TRUE(reg.sessions.contains("c"));

  reg = FakeRegistry{};
  reg.fail_create = {"bad@h"};
  // The failing sets drop just those two values from good@h:2222, and the failed create for bad@h
  // skips only that service.
  reg.fail_set = {"Protocol", "PortNumber"};
  // Populate still succeeds because it returns only a failure to create the sessions key.
  log = logOf([&] { ASSERT_TRUE(populateZelvoSessionRegistry(reg, {host({{"bad", "h"}, {"good", "h:2222"}})})); });
  EXPECT_NE(log.find("RegCreateKeyEx(bad@h): Access is denied. (0x5)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("RegSetValueString(Protocol,ssh): Access is denied. (0x5)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("RegSetValueDWord(PortNumber,2222): Access is denied. (0x5)\n"), std::string::npos) << log;
  EXPECT_EQ(reg.sessions.at("good@h:2222"), (Values{{"ZelvoManaged", std::string("true")},
                                                    {"Hostname", std::string("h")},
                                                    {"UserName", std::string("good")}}));

  reg = FakeRegistry{};
  // This is the one failure populate returns: the sessions key itself cannot be created.
  reg.fail_sessions_create = true;
  log = logOf([&] { EXPECT_FALSE(populateZelvoSessionRegistry(reg, {host({{"u", "h"}})})); });
  EXPECT_NE(log.find("RegCreateKeyEx(SOFTWARE\\SimonTatham\\PuTTY\\Sessions): Access is denied. (0x5)\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelvo::winagent
