/*
 * Checks the option parser and the number and boolean readers against tables of inputs and
 * expected results. Each parse case gets a fresh option set, so values never carry from one case
 * to the next. Further tests cover the layout of the usage listing and its defaults, a program's
 * own "h" option winning over help, the positions reported for value text, and the accepted
 * boolean spellings.
 */
#include "lib/utils/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::flags {
namespace {

// Five options of the three kinds. path has a non-empty default so each case shows whether it
// changed; the others start at zero values.
struct Set {
  FlagSet fs{"prog"};
  std::string* a = fs.String("a", "", "socket  ");
  std::string* path = fs.String("path", "~/x", "a path");
  bool* c = fs.Bool("c", false, "c shell");
  bool* d = fs.Bool("d", false, "debug");
  int64_t* n = fs.Int("n", 0, "count");
};

// One parse: its arguments, the expected outcome and error text, each option's expected value, and
// the leftover arguments.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string error;
  std::string a, path;
  bool c, d;
  int64_t n;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesLikeGo) {
  // The cases run from plain forms through the ends of option lists ("--" is consumed, while "-"
  // and "" are kept), then help requests, then each error message. "-c false" shows a switch
  // leaving the next argument alone, and "--path -d" shows a valued option taking it.
  const Case cases[] = {
      {{}, Outcome::kOk, "", "", "~/x", false, false, 0, {}},
      {{"-a", "s", "-c"}, Outcome::kOk, "", "s", "~/x", true, false, 0, {}},
      {{"--a=s=t", "--path", "-d"}, Outcome::kOk, "", "s=t", "-d", false, false, 0, {}},
      {{"-a="}, Outcome::kOk, "", "", "~/x", false, false, 0, {}},
      {{"-c", "false", "-d"}, Outcome::kOk, "", "", "~/x", true, false, 0, {"false", "-d"}},
      {{"-c=false", "-d=T", "-n", "0x1f"}, Outcome::kOk, "", "", "~/x", false, true, 31, {}},
      {{"-n=-9223372036854775808"}, Outcome::kOk, "", "", "~/x", false, false, INT64_MIN, {}},
      {{"-n=1_000"}, Outcome::kOk, "", "", "~/x", false, false, 1000, {}},
      {{"-n=0_7", "cmd"}, Outcome::kOk, "", "", "~/x", false, false, 7, {"cmd"}},
      {{"-d", "cmd", "-c"}, Outcome::kOk, "", "", "~/x", false, true, 0, {"cmd", "-c"}},
      {{"-d", "--", "-c"}, Outcome::kOk, "", "", "~/x", false, true, 0, {"-c"}},
      {{"-d", "-", "-c"}, Outcome::kOk, "", "", "~/x", false, true, 0, {"-", "-c"}},
      {{"-d", ""}, Outcome::kOk, "", "", "~/x", false, true, 0, {""}},
      {{"-h"}, Outcome::kHelp, "", "", "~/x", false, false, 0, {}},
      {{"-d", "--help", "-c"}, Outcome::kHelp, "", "", "~/x", false, true, 0, {}},
      {{"-help=1"}, Outcome::kHelp, "", "", "~/x", false, false, 0, {}},
      {{"-x"}, Outcome::kError, "flag provided but not defined: -x", "", "~/x", false, false, 0, {}},
      {{"--zz=1"}, Outcome::kError, "flag provided but not defined: -zz", "", "~/x", false, false, 0, {}},
      {{"-a"}, Outcome::kError, "flag needs an argument: -a", "", "~/x", false, false, 0, {}},
      {{"-c=yes"},
       Outcome::kError,
       "invalid boolean value \"yes\" for -c: parse error",
       "",
       "~/x",
       false,
       false,
       0,
       {}},
      {{"-n", "1e3"},
       Outcome::kError,
       "invalid value \"1e3\" for flag -n: parse error",
       "",
       "~/x",
       false,
       false,
       0,
       {}},
      {{"-n=9223372036854775808"},
       Outcome::kError,
       "invalid value \"9223372036854775808\" for flag -n: value out of range",
       "",
       "~/x",
       false,
       false,
       0,
       {}},
      {{"-n=1__0"}, Outcome::kError, "invalid value \"1__0\" for flag -n: parse error", "", "~/x", false, false, 0, {}},
      {{"-n=+"}, Outcome::kError, "invalid value \"+\" for flag -n: parse error", "", "~/x", false, false, 0, {}},
      {{"-n", "-"}, Outcome::kError, "invalid value \"-\" for flag -n: parse error", "", "~/x", false, false, 0, {}},
      {{"---a"}, Outcome::kError, "bad flag syntax: ---a", "", "~/x", false, false, 0, {}},
      {{"-=a"}, Outcome::kError, "bad flag syntax: -=a", "", "~/x", false, false, 0, {}},
  };
  for (const Case& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += "[" + a + "]";
    // Brackets around each argument make empty ones visible in a failure's trace, as in "[-d][]".
    SCOPED_TRACE(label);
    Set s;
    EXPECT_EQ(s.fs.Parse(tc.args), tc.outcome);
    EXPECT_EQ(s.fs.Error(), tc.error);
    // After a help request or an error, only the outcome and the message are checked.
    if (tc.outcome != Outcome::kOk) continue;
    EXPECT_EQ(*s.a, tc.a);
    EXPECT_EQ(*s.path, tc.path);
    EXPECT_EQ(*s.c, tc.c);
    EXPECT_EQ(*s.d, tc.d);
    EXPECT_EQ(*s.n, tc.n);
    EXPECT_EQ(s.fs.Args(), tc.rest);
  }
}

// Go's strconv.ParseInt(s, 0, 32), as zelvo-nc reads its port.
TEST(ParseInt, GoIntegerSyntaxInThirtyTwoBits) {
  // An empty want means the text must be rejected.
  struct IntCase {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"22", 22},
      {"0x16", 22},
      {"0X16", 22},
      {"026", 22},
      {"0o26", 22},
      {"0b10110", 22},
      {"+22", 22},
      {"-22", -22},
      {"2_2", 22},
      {"0x_16", 22},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"x", {}},
      {"22a", {}},
      {"08", {}},
      {"0x", {}},
      {"_22", {}},
      {"22_", {}},
      {"2__2", {}},
      {" 22", {}},
      {"0b2", {}},
      {"+", {}},
  };
  for (const IntCase& c : cases) {
    auto got = ParseInt(c.text, 32);
    // Building an optional from the result lets one comparison check both rejection and value.
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.want) << c.text;
  }
}

// Malformed text, even a lone "-", gives "parse error". A well-formed number past the bit width
// gives "value out of range", including one beyond 64 bits such as "0x1_0000_0000_0000_0000".
TEST(ParseInt, ErrorsSayWhichFault) {
  struct IntCase {
    const char* text;
    int bits;
    std::string error;
  } cases[] = {
      {"2147483648", 32, "value out of range"},
      {"-2147483649", 32, "value out of range"},
      {"9223372036854775808", 64, "value out of range"},
      {"0x1_0000_0000_0000_0000", 64, "value out of range"},
      {"22a", 32, "parse error"},
      {"-", 64, "parse error"},
  };
  for (const IntCase& c : cases) {
    auto got = ParseInt(c.text, c.bits);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
  // The most negative value of each width is accepted, although its magnitude is one more than the
  // largest positive value.
  EXPECT_EQ(ParseInt("-9223372036854775808", 64).value_or(0), INT64_MIN);
  EXPECT_EQ(ParseInt("-2147483648", 32).value_or(0), -2147483648LL);
}

// The listing is sorted by name, not by registration order. The one-letter switch v keeps its
// usage on its own line after a tab. The back-quoted "number" becomes n's type name, and n's
// second usage line is indented. The empty or zero defaults of zelvo, a, v and zero are left out,
// while on's true and n's 5 are shown.
TEST(FlagSet, UsageListingIsSortedAndShowsOnlyNonZeroDefaults) {
  FlagSet fs("/usr/bin/prog");
  fs.String("zelvo", "", "Base URL");
  fs.String("config", "/home/u/.zelvo/agent.json", "Config file");
  fs.String("a", "", "Bind address.  ");
  fs.Bool("v", false, "Output version");
  fs.Bool("on", true, "A switch that defaults on");
  fs.Int("n", 5, "a `number` of things\nsecond line");
  fs.Int("zero", 0, "no default");
  const std::string want =
      "Usage of /usr/bin/prog:\n"
      "  -a string\n    \tBind address.  \n"
      "  -config string\n    \tConfig file (default \"/home/u/.zelvo/agent.json\")\n"
      "  -n number\n    \ta number of things\n    \tsecond line (default 5)\n"
      "  -on\n    \tA switch that defaults on (default true)\n"
      "  -v\tOutput version\n"
      "  -zelvo string\n    \tBase URL\n"
      "  -zero int\n    \tno default\n";
  EXPECT_EQ(fs.Usage(), want);
  // A failed parse puts its error line above the listing.
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-q"}), Outcome::kError);
  EXPECT_EQ(fs.Diagnostic(), "flag provided but not defined: -q\n" + want);
  // The next Parse clears the error, so a help request yields only the listing.
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-help"}), Outcome::kHelp);
  EXPECT_EQ(fs.Diagnostic(), want);
  // An empty program name drops "of" from the heading, and a set with no options lists nothing.
  EXPECT_EQ(FlagSet("").Usage(), "Usage:\n");
}

// A registered "h" is found before the help names are checked, so "-h" sets it and parsing
// succeeds.
TEST(FlagSet, ProgramMayDefineHelpNames) {
  FlagSet fs("p");
  bool* h = fs.Bool("h", false, "host");
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-h"}), Outcome::kOk);
  EXPECT_TRUE(*h);
}

// The argv form drops "p", so "-d" is index 0. "--user=bob:pw" is index 1, with its value after
// two dashes and "user=", at offset 7. "abc" is a separate argument at index 3, offset 0. The
// switch d is set but has no source, and the option never given has neither.
TEST(FlagSet, ReportsWhereValuesCameFromAndWhatWasSet) {
  FlagSet fs("p");
  fs.String("user", "", "u");
  fs.String("secret", "", "s");
  fs.Bool("d", false, "d");
  fs.String("unused", "", "x");
  const char* argv[] = {"p", "-d", "--user=bob:pw", "-secret", "abc", "cmd"};
  ASSERT_EQ(fs.Parse(6, argv), Outcome::kOk);
  auto user = fs.ValueSource("user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->index, 1u);
  EXPECT_EQ(user->offset, 7u);
  auto secret = fs.ValueSource("secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->index, 3u);
  EXPECT_EQ(secret->offset, 0u);
  EXPECT_FALSE(fs.ValueSource("unused"));
  EXPECT_TRUE(fs.IsSet("d"));
  EXPECT_FALSE(fs.IsSet("unused"));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"cmd"});
}

// Only the six spellings for each value are accepted; mixed case, other words, other digits and
// surrounding spaces are refused.
TEST(ParseBool, AcceptsGoSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace zelvo::flags
