#include "lib/version/version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <regex>
#include <vector>

extern char** environ;

namespace zelvo::version {
namespace {

// Runs git in the source tree; its standard output when it succeeds.
std::optional<std::string> Git(std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", ZELVO_SOURCE_DIR});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(VersionTest, ReleaseAndDateShape) {
  EXPECT_EQ(Version(), "12.1");
  const std::string date(BuildDate());
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000)"))) << date;
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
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
