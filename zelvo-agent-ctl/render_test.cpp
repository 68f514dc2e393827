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
      {"x \x7f", "\"x \\x7f\""},
      {"bad \xff", "\"bad \\xff\""},
      {"tab\tonly", "tab\tonly"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(renderRole(in), want) << in;
}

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

TEST(RenderTest, UnquoteTakesTheFormsRenderRoleWrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"dev ops\"", "dev ops"},
      {"dev ops", "dev ops"},
      {"\"a\\\"b\\\\c\\x41\\u00e9\\101\\n\"",
       "a\"b\\cA\xc3\xa9"
       "A\n"},
      {"`raw \\n`", "raw \\n"},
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

TEST(RenderTest, ControlCharactersEscaped) {
  EXPECT_EQ(escapeControl("CN=ok, O=Acme"), "CN=ok, O=Acme");
  EXPECT_EQ(escapeControl("CN=\x1b[2Jevil\r\n"), "CN=\\x1b[2Jevil\\x0d\\x0a");
  EXPECT_EQ(escapeControl("del\x7f c1\xc2\x9b bad\xff caf\xc3\xa9"), "del\\x7f c1\\xc2\\x9b bad\\xff caf\xc3\xa9");
}

}  // namespace
}  // namespace zelvo::ctl
