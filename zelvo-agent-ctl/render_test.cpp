/*
 * Table tests of the three render functions, plus a check that unquoteArgument reverses
 * renderRole.
 */
#include "zelvo-agent-ctl/render.h"

#include <gtest/gtest.h>

namespace zelvo::ctl {
namespace {

TEST(RenderTest, RoleQuotedOnlyWhenItHoldsABlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"developers", "developers"},
      {"dev ops", "\"dev ops\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a b\tc\x01", "\"a b\\tc\\x01\""},
      {"x \x7f", "\"x \\u007f\""},
      {"c1 \xc2\x9b", "\"c1 \\u009b\""},
      {"unassigned \xcd\xb8", "\"unassigned \\u0378\""},
      {"bidi \xe2\x80\xae \xe2\x81\xa6", "\"bidi \\u202e \\u2066\""},
      {"smile \xf0\x9f\x98\x80", "\"smile \xf0\x9f\x98\x80\""},
      {"bad \xff", "\"bad \\xff\""},
      {"tab\tonly", "tab\tonly"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(renderRole(in), want) << in;
}

// "|" yields two empty pieces joined by the two blanks.
TEST(RenderTest, AwsRoleShowsNameAndDescription) {
  const std::pair<std::string, std::string> cases[] = {
      {"aws-readonly|Read only", "aws-readonly  \"Read only\""},
      {"admin role|Admin", "\"admin role\"  Admin"},
      {"a|b|c", "a  b"},
      {"no-bar", "no-bar"},
      {"|", "  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(renderAWSRole(in), want) << in;
}

// Every form that fails to decode, such as 'xy', an unknown escape or an inner quote, must come
// back unchanged.
TEST(RenderTest, UnquoteTakesTheFormsRenderRoleWrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"dev ops\"", "dev ops"},
      {"dev ops", "dev ops"},
      {"\"a\\\"b\\\\c\\x41\\u00e9\\101\\n\"",
       "a\"b\\cA\xc3\xa9"
       "A\n"},
      {"`raw \\n`", "raw \\n"},
      {"`line\r\nend`", "line\r\nend"},
      {"'x'", "x"},
      {"'xy'", "'xy'"},
      {"\"unterminated", "\"unterminated"},
      {"\"bad \\q\"", "\"bad \\q\""},
      {"\"inner \" quote\"", "\"inner \" quote\""},
      {"\"", "\""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unquoteArgument(in), want) << in;
  // Whatever renderRole writes comes back as the name.
  for (const char* name : {"dev ops", "quote \" and \\ and \x01", "caf\xc3\xa9 bar"}) {
    EXPECT_EQ(unquoteArgument(renderRole(name)), name);
  }
}

}  // namespace
}  // namespace zelvo::ctl
