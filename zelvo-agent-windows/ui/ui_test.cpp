/*
 * Tests the window-free dialog helpers and the connection helpers with exact expected values.
 * Covered are centring, MFA text endings, the probe status table, combo-box lists and their
 * selected positions, and reading connect commands from the registry. The splitting and quoting of
 * a connect command line is tested too. The values also pin edge cases such as truncating
 * division, the leading "-" entry, default commands and names holding a NUL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelvo-agent-windows/registry/fake-registry.h"
#include "zelvo-agent-windows/ui/connections.h"
#include "zelvo-agent-windows/ui/dialog-text.h"

namespace zelvo::winagent::ui {
namespace {

using ::testing::ElementsAre;

TEST(DialogText, Centring) {
  struct Case {
    int sw, sh;
    Rect want;
  } cases[] = {
      {1920, 1080, {810, 450, 300, 180}},
      {250, 1080, {100, 450, 300, 180}},  // narrower than the dialog: x stays
      {300, 180, {100, 100, 300, 180}},   // exactly the size: both stay
      {301, 181, {0, 0, 300, 180}},       // the division truncates
  };
  // Every case starts from the same 300x180 dialog at (100, 100); e.g. 1920x1080 gives (1920 -
  // 300) / 2 = 810 and (1080 - 180) / 2 = 450.
  for (const auto& c : cases) {
    Rect r = dlgSize({100, 100, 300, 180}, c.sw, c.sh);
    // Comparing all four fields also checks that width and height are unchanged.
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
        << c.sw << "x" << c.sh;
  }
}

TEST(DialogText, MfaTextsAndTrimming) {
  // Surrounding blanks go and the mark is added, while an existing final mark is not doubled.
  EXPECT_EQ(mfaInstructions(" Enter the code "), "Enter the code.");
  EXPECT_EQ(mfaInstructions("Enter the code."), "Enter the code.");
  EXPECT_EQ(mfaInstructions(""), ".");
  EXPECT_EQ(mfaChallenge("\tCode"), "Code:");
  EXPECT_EQ(mfaChallenge("Code:"), "Code:");
  // All-whitespace input trims to empty, leaving only the mark.
  EXPECT_EQ(mfaChallenge(" \r\n"), ":");
}

TEST(DialogText, ProbeStatusLine) {
  const char* texts[] = {"",
                         "HTTPS connection OK",
                         "HTTPS with untrusted certificate",
                         "Plaintext connection",
                         "Non-HTTP server reachable",
                         "Connection error"};
  // The text index equals the status, and status 0 gives an empty string rather than nullopt.
  for (int s = 0; s <= 5; s++) {
    EXPECT_EQ(probeStatusText(s), texts[s]);
    EXPECT_EQ(probeKeepsCertificate(s), s >= 2);
  }
  EXPECT_EQ(probeStatusText(6), std::nullopt);
  // Status 6 has no text yet keeps the certificate, since only 0 and 1 drop it.
  EXPECT_TRUE(probeKeepsCertificate(6));
}

std::vector<TargetHostEntry> sampleTargets() {
  // The entries give alice@db1 and root@db1 with role ops, and alice@web without it.
  return {{{{"alice", "db1", {"dba", "ops"}}, {"root", "db1", {"ops"}}}}, {{{"alice", "web", {"dev"}}}}};
}

TEST(Connections, ListsAndSelections) {
  const std::vector<std::string> roles = {"dev", "ops", "dba"};
  // "-" takes position 0, so "ops" is at 2, not 1.
  auto r = roleList(roles, "ops");
  EXPECT_THAT(r.entries, ElementsAre("-", "dev", "ops", "dba"));
  EXPECT_EQ(r.selected, 2);
  // An empty or unknown name selects "-".
  EXPECT_EQ(roleList(roles, "").selected, 0);
  EXPECT_EQ(roleList(roles, "gone").selected, 0);
  EXPECT_EQ(roleList({"x", "x"}, "x").selected, 2);  // the last equal name wins

  // An empty role lists every target.
  auto all = targetList(sampleTargets(), "", "root@db1");
  EXPECT_THAT(all.entries, ElementsAre("-", "alice@db1", "root@db1", "alice@web"));
  EXPECT_EQ(all.selected, 2);
  // The "ops" filter drops alice@web.
  auto ops = targetList(sampleTargets(), "ops", "alice@web");
  EXPECT_THAT(ops.entries, ElementsAre("-", "alice@db1", "root@db1"));
  EXPECT_EQ(ops.selected, 0);                                                    // filtered away: "-"
  EXPECT_THAT(targetList(sampleTargets(), "op", "").entries, ElementsAre("-"));  // exact role names only

  // The client list has no "-" entry, so positions count from 0.
  auto c = clientList({"PuTTY", "PSFTP"}, "PSFTP");
  EXPECT_THAT(c.entries, ElementsAre("PuTTY", "PSFTP"));
  EXPECT_EQ(c.selected, 1);
  EXPECT_EQ(clientList({"PuTTY", "PSFTP"}, "").selected, 0);
  // "-" stands for no selection and reads back as empty.
  EXPECT_EQ(selectionValue("-"), "");
  EXPECT_EQ(selectionValue("alice@db1"), "alice@db1");
}

// A name with a NUL cannot reach a combo box; the positions selected are
// those of the entries that do.
TEST(Connections, EntriesWithANulAreLeftOutOfTheCountedPositions) {
  using namespace std::string_literals;
  // The NUL name is left out, so "ops" lands at 2 instead of 3.
  auto r = roleList({"dev", "o\0ps"s, "ops"}, "ops");
  EXPECT_THAT(r.entries, ElementsAre("-", "dev", "ops"));
  EXPECT_EQ(r.selected, 2);
  // A name with a NUL cannot be selected, so "-" is chosen.
  EXPECT_EQ(roleList({"o\0ps"s}, "o\0ps"s).selected, 0);

  const std::vector<TargetHostEntry> targets = {
      {{{"alice", "db\0x"s, {"ops"}}, {"al\0ice"s, "db1", {"ops"}}, {"bob", "db1", {"ops"}}}}};
  // Targets with a NUL in host or user are left out, so bob@db1 moves to 1.
  auto t = targetList(targets, "ops", "bob@db1");
  EXPECT_THAT(t.entries, ElementsAre("-", "bob@db1"));
  EXPECT_EQ(t.selected, 1);

  // Leaving out the NUL entry moves PSFTP to position 0.
  auto c = clientList({"Pu\0TTY"s, "PSFTP"}, "PSFTP");
  EXPECT_THAT(c.entries, ElementsAre("PSFTP"));
  EXPECT_EQ(c.selected, 0);
}

TEST(Connections, RegistryCommands) {
  struct Case {
    const char* name;
    fakes::Values values;
    std::vector<std::string> labels;
  } cases[] = {
      {"no values", {}, {"PuTTY", "PSFTP"}},
      {"expandable string only", {{"ssh", std::monostate{}}}, {"PuTTY", "PSFTP"}},
      {"empty data only", {{"ssh", std::string()}}, {"PuTTY", "PSFTP"}},
      {"strings in order, others skipped",
       {{"plink", std::string("plink.exe $TARGET")}, {"n", uint32_t{3}}, {"ssh", std::string("ssh $TARGET")}},
       {"plink", "ssh"}},
      {"the default value ends the list",
       {{"a", std::string("a")}, {"", std::string("x")}, {"b", std::string("b")}},
       {"a"}},
  };
  // Each case gets a fresh registry holding only the command key; without a string value that has
  // data, the labels fall back to PuTTY and PSFTP.
  for (const auto& c : cases) {
    fakes::FakeRegistry reg;
    reg.keys[std::string(kConnectCommandKey)] = c.values;
    EXPECT_EQ(readConnectCommands(reg.KeyAt(kConnectCommandKey).get()).labels, c.labels) << c.name;
  }
  // A null key gives the defaults, including PSFTP's command line.
  auto defaults = readConnectCommands(nullptr);
  EXPECT_THAT(defaults.labels, ElementsAre("PuTTY", "PSFTP"));
  EXPECT_EQ(defaults.commands["PSFTP"], "cmd.exe /C start psftp.exe -load $TARGET");

  fakes::FakeRegistry broken;
  broken.keys[std::string(kConnectCommandKey)] = {{"a", std::string("a")}, {"b", std::string("b")}};
  // An enumeration failing at index 1 keeps what was read before it, here "a".
  broken.fail_enum_at = 1;
  EXPECT_THAT(readConnectCommands(broken.KeyAt(kConnectCommandKey).get()).labels, ElementsAre("a"));
}

TEST(Connections, ConnectWords) {
  ConnectCommands cmds{{"x"}, {{"x", "plink.exe  -load $TARGET -load=$TARGET $TARGET"}, {"empty", ""}}};
  auto words = connectWords("x", cmds, "alice@db1");
  ASSERT_TRUE(words) << words.error().Message();
  // Splitting at each single blank turns the double blank into an empty word, and only a whole
  // "$TARGET" word is replaced.
  EXPECT_THAT(*words, ElementsAre("plink.exe", "", "-load", "alice@db1", "-load=$TARGET", "alice@db1"));
  // Because the empty word is kept, joining with single blanks restores the original spacing.
  EXPECT_EQ(JoinWords(*words), "plink.exe  -load alice@db1 -load=$TARGET alice@db1");

  // An unknown label and an empty command give the same error.
  for (const char* label : {"missing", "empty"}) {
    auto w = connectWords(label, cmds, "alice@db1");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error() == ErrInvalidConnectCommand()) << label;
  }
  // Dots, brackets, colons, dashes, underscores and slashes are accepted in a target.
  for (const char* ok : {"alice@db1.example.com", "u@[::1]:22", "a-b_c@h/x"}) {
    EXPECT_TRUE(connectWords("x", cmds, ok)) << ok;
  }
  // Blanks, command-line metacharacters, quotes, percent, backslash, newline, dollar and non-ASCII
  // bytes are each rejected with the same message.
  for (const char* bad : {"a b@h", "a@h&calc", "a@h\"", "a@h|x", "a@h;x", "a@h%PATH%", "a@h^x", "a@h\\x", "a@h\n",
                          "a@h<x", "a@h'x", "a@h$x", "\xc3\xa9@h"}) {
    auto w = connectWords("x", cmds, bad);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().Message(), "Invalid connect command");
  }
}

TEST(Connections, RuntimeQuoting) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no blank: taken as it is
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // a trailing backslash before the closing quote is doubled
      {"a\\\"b", "\"a\\\\\\\"b\""},            // backslashes before a quote doubled, the quote escaped
      {"a\\\\b c", "\"a\\\\b c\""},            // backslashes elsewhere stay
  };
  // A word is quoted only when it is empty or holds a blank, tab or quote; otherwise it is kept as
  // it is, backslashes included.
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.word), c.quoted) << c.word;
  // The words are joined with single blanks, and the empty last word becomes "".
  EXPECT_EQ(CommandLine({"plink.exe", "-load", "my session", ""}), "plink.exe -load \"my session\" \"\"");
}

}  // namespace
}  // namespace zelvo::winagent::ui
