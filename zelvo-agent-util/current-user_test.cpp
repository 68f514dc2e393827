/*
 * Checks LookUpCurrentUser against the passwd entry that getent prints for the uid that id -u
 * reports, field by field.
 */
#include "zelvo-agent-util/current-user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "tests/support/process.h"

namespace zelvo::util {
namespace {

// The user database's answer, as getent reads it for the same user.
TEST(CurrentUser, NameAndHomeFromTheUserDatabase) {
  const testing::RunResult id = testing::RunTool({"id", "-u"});
  ASSERT_EQ(id.exit_code, 0) << id.err;
  // The output of id ends in a line feed, which is cut off before the uid is passed to getent.
  const testing::RunResult entry = testing::RunTool({"getent", "passwd", id.out.substr(0, id.out.size() - 1)});
  ASSERT_EQ(entry.exit_code, 0) << entry.err;
  // name:password:uid:gid:gecos:home:shell
  const std::vector<std::string> fields = Split(entry.out, ':');
  // Seven colon-separated fields are expected; the shell field keeps getent's trailing line feed,
  // which the checked fields do not include.
  ASSERT_EQ(fields.size(), 7u) << entry.out;
  const CurrentUser user = LookUpCurrentUser();
  ASSERT_TRUE(user.name.has_value()) << user.error;
  EXPECT_EQ(*user.name, fields[0]);
  EXPECT_EQ(user.home, fields[5]);
  EXPECT_EQ(user.error, "");
}

}  // namespace
}  // namespace zelvo::util
