/*
 * Checks the stamped build strings against the expected release, the clock and the git HEAD of the
 * source tree.
 */
#include "lib/version/version.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <vector>

#include "tests/support/process.h"

namespace zelvo::version {
namespace {

// Runs git in the source tree; its standard output when it succeeds.
std::optional<std::string> Git(std::vector<std::string> args) {
  // -C makes git work in the source tree, whatever the test's working directory.
  args.insert(args.begin(), {"git", "-C", ZELVO_SOURCE_DIR});
  testing::RunResult run = testing::RunTool(args);
  if (run.exit_code != 0) return std::nullopt;
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  // Trailing newlines are stripped, so the rev-parse output compares directly with the 40-digit
  // stamp.
  return run.out;
}

TEST(VersionTest, ReleaseAndDateShape) {
  EXPECT_EQ(Version(), "12.1");
  const std::string date(BuildDate());
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000)"))) << date;
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  // timegm reads the fields as UTC. The date may be at most one second ahead of now and at most 30
  // days old.
  const std::time_t built = timegm(&tm);
  EXPECT_LE(built, std::time(nullptr) + 1) << "the build date is in UTC and not in the future";
  EXPECT_GT(built, std::time(nullptr) - 30 * 24 * 3600);
}

TEST(VersionTest, GitVersionIsTheBuiltCommit) {
  const std::string stamped(GitVersion());
  ASSERT_TRUE(std::regex_match(stamped, std::regex("[0-9a-f]{40}"))) << stamped;
  const auto head = Git({"rev-parse", "HEAD"});
  if (!head) {
    EXPECT_EQ(stamped, std::string(40, '0')) << "no commit to stamp";
    return;
  }
  // merge-base --is-ancestor exits 0 only when the stamp is an ancestor of HEAD. Then the tree
  // moved on after the build and the test is skipped; otherwise the stamp must equal HEAD.
  if (stamped != *head && Git({"merge-base", "--is-ancestor", stamped, *head})) {
    GTEST_SKIP() << "commits were added after the build: " << stamped << " is older than " << *head;
  }
  EXPECT_EQ(stamped, *head);
}

TEST(VersionTest, VersionText) {
  EXPECT_EQ(VersionText("zelvo-nc"), "zelvo-nc\nVersion 12.1 (" + std::string(GitVersion()) + ")\nBuild date " +
                                         std::string(BuildDate()) + "\n");
}

}  // namespace
}  // namespace zelvo::version
