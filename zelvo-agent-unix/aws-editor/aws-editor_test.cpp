/*
 * Tests the credentials edit with gtest. The first test drives editCredentialLines through a table
 * of line vectors to check where a new block lands, then checks clearing directly. The second test
 * drives editCredentialText through write, refresh and clear to check that the final line end
 * survives. Both tests set TZ to UTC and call tzset before any edit, so that expiryText yields
 * kExpiry on any host.
 */
#include "zelvo-agent-unix/aws-editor/aws-editor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace zelvo::daemon {
namespace {

CredentialBlock creds() {
  return {"AKID", "SECRET", "TOKEN", std::chrono::system_clock::from_time_t(1798761600)};  // 2027-01-01T00:00:00Z
}

// The marker's expiry for creds(); it matches only while TZ is UTC, which each test sets before
// its edits.
const std::string kExpiry = "Friday, 01-Jan-27 00:00:00 UTC";

TEST(EditCredentialLines, PlacesTheBlockUnderOneDefaultHeader) {
  const CredentialBlock c = creds();
  const std::vector<std::string> block = {"# Zelvo - AWS role [r] - Expires " + kExpiry, "aws_access_key_id=AKID",
                                          "aws_secret_access_key=SECRET", "aws_session_token=TOKEN"};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Builds an expected file: the head lines, then the four block lines, then the tail, which puts
  // the block right after the head's last line.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), block.begin(), block.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Inputs are files already split at "\n", so a trailing empty string stands for a final line
  // end. The "empty file" case is one empty line, which is short enough to get a "[default]"
  // header put first.
  const struct {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"empty file", {""}, with({"[default]"}, {""})},
      {"one line without end", {"x=1"}, with({"[default]"}, {"x=1"})},
      {"only a default header without end", {"[default]"}, with({"[default]"}, {})},
      {"no default header",
       {"[p]", "aws_access_key_id=P", ""},
       with({"[default]"}, {"[p]", "aws_access_key_id=P", ""})},
      {"last default header counts",
       {"[default]", "a=1", "[default] ", ""},
       with({"[default]", "a=1", "[default] "}, {""})},
      {"keys before any header",
       {"aws_session_token=OLD", "[p]", "aws_session_token=P", ""},
       with({"[default]"}, {"#aws_session_token=OLD", "[p]", "aws_session_token=P", ""})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Passing &c means a write, and role "r" shows up in the new marker as "[r]".
    EXPECT_EQ(editCredentialLines(tc.in, "r", &c), tc.want);
  }
  // Clearing a file without a marker comments out the default section's keys and adds no block.
  EXPECT_EQ(
      editCredentialLines({"[default]", "aws_access_key_id=A", "#aws_session_token=B", "[p]", "aws_access_key_id=P"},
                          "", nullptr),
      (std::vector<std::string>{"[default]", "#aws_access_key_id=A", "#aws_session_token=B", "[p]",
                                "aws_access_key_id=P"}));
  // Clearing a file that is only a default header leaves it as it was.
  EXPECT_EQ(editCredentialLines({"[default]"}, "", nullptr), (std::vector<std::string>{"[default]"}));
  // A user's own "# Zelvo" comment is taken for the marker.
  EXPECT_EQ(editCredentialLines({"[default]", "# Zelvo notes", "aws_access_key_id=A", ""}, "", nullptr),
            (std::vector<std::string>{"[default]", ""}));
}

// The text keeps its final line end, or its lack of one, through every edit.
TEST(EditCredentialText, KeepsTheFilesEnding) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const CredentialBlock c = creds();
  const std::string block = "# Zelvo - AWS role [r] - Expires " + kExpiry +
                            "\naws_access_key_id=AKID\naws_secret_access_key=SECRET\naws_session_token=TOKEN\n";
  // The form a second write leaves once a marker exists: the role without brackets and "name =
  // value" with spaces. It is also the form the "clear" case starts from.
  const std::string refreshed =
      "# Zelvo - AWS role r - Expires " + kExpiry +
      "\naws_access_key_id = AKID\naws_secret_access_key = SECRET\naws_session_token = TOKEN\n";
  const struct {
    std::string name, in;
    // Null means clear; a clear drops the marker and key lines and keeps every other line.
    const CredentialBlock* creds;
    std::string want;
  } cases[] = {
      {"empty file", "", &c, "[default]\n" + block},
      {"no final line end", "[default]\nx=1", &c, "[default]\n" + block + "x=1"},
      {"refresh", "[default]\n" + block + "x=1\n", &c, "[default]\n" + refreshed + "x=1\n"},
      {"clear", "[default]\n" + refreshed + "x=1", nullptr, "[default]\nx=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The split and join keep the ending, so "x=1" without a line end comes back without one.
    EXPECT_EQ(editCredentialText(tc.in, "r", tc.creds), tc.want);
  }
}

}  // namespace
}  // namespace zelvo::daemon
