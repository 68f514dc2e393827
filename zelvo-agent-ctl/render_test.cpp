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

TEST(RenderTest, WhatDrivesATerminalIsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"CN=ok, O=Acme", "CN=ok, O=Acme"},
      {"line\n\tindented", "line\n\tindented"},
      {"CN=\x1b[2Jevil\r\n", "CN=\\x1b[2Jevil\\x0d\n"},
      {"\x1b]52;c;cGFzdGU=\x07", "\\x1b]52;c;cGFzdGU=\\x07"},
      {"\x1b]8;;https://evil\x1b\\here\x1b]8;;\x1b\\", "\\x1b]8;;https://evil\\x1b\\here\\x1b]8;;\\x1b\\"},
      {std::string("nul\0bs\b", 7), "nul\\x00bs\\x08"},
      {"del\x7f c1\xc2\x9b raw\x9b bad\xff caf\xc3\xa9", "del\\x7f c1\\xc2\\x9b raw\\x9b bad\\xff caf\xc3\xa9"},
      {"\xc2\xa0nbsp \xc2\xa1", "\xc2\xa0nbsp \xc2\xa1"},
      {"lre\xe2\x80\xaa rlo\xe2\x80\xae pdf\xe2\x80\xac", "lre\\xe2\\x80\\xaa rlo\\xe2\\x80\\xae pdf\\xe2\\x80\\xac"},
      {"lri\xe2\x81\xa6 pdi\xe2\x81\xa9", "lri\\xe2\\x81\\xa6 pdi\\xe2\\x81\\xa9"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
      // Neighbours of the ranges are ordinary text.
      {"rlm\xe2\x80\x8f nnbsp\xe2\x80\xaf u2065\xe2\x81\xa5 u206a\xe2\x81\xaa",
       "rlm\xe2\x80\x8f nnbsp\xe2\x80\xaf u2065\xe2\x81\xa5 u206a\xe2\x81\xaa"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeControl(in), want) << in;
}

}  // namespace
}  // namespace zelvo::ctl
