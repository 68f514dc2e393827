#include "zelvo-agent-unix/aws-credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"

namespace zelvo::daemon {
namespace {

using model::role::AWSTokenResponse;
namespace fs = std::filesystem;

AWSTokenResponse creds(const std::string& tag) {
  AWSTokenResponse c;
  c.AccessKeyID = "AKID" + tag;
  c.SecretAccessKey = "SECRET" + tag;
  c.SessionToken = "TOKEN" + tag;
  c.Expires = misc::DateTime::FromUnix(1798761600);  // 2027-01-01T00:00:00Z
  return c;
}

class AwsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string pattern = fs::temp_directory_path().string() + "/aws-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/credentials";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text, mode_t mode = 0640) {
    std::ofstream(path_, std::ios::binary) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, path_;
};

const std::string kExpiry = "Friday, 01-Jan-27 00:00:00 UTC";

TEST_F(AwsFile, WriteRefreshAndClearKeepTheUsersLinesAndOtherProfiles) {
  const std::string other = "[profile work]\naws_access_key_id = WORK\naws_secret_access_key = WORKSECRET\n";
  write("[default]\naws_access_key_id = MINE\n  aws_secret_access_key=MYSECRET\n" + other + "region=x");
  const AWSTokenResponse first = creds("1"), second = creds("2");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "admin", &first));
  const std::string commented = "#aws_access_key_id = MINE\n#  aws_secret_access_key=MYSECRET\n";
  EXPECT_EQ(read(), "[default]\n# Zelvo - AWS role [admin] - Expires " + kExpiry +
                        "\naws_access_key_id=AKID1\naws_secret_access_key=SECRET1\naws_session_token=TOKEN1\n" +
                        commented + other + "region=x");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "admin", &second));
  EXPECT_EQ(read(), "[default]\n# Zelvo - AWS role admin - Expires " + kExpiry +
                        "\naws_access_key_id = AKID2\naws_secret_access_key = SECRET2\naws_session_token = TOKEN2\n" +
                        commented + other + "region=x");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "", nullptr));
  EXPECT_EQ(read(), "[default]\n" + commented + other + "region=x");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(EditCredentialLines, PlacesTheBlockUnderOneDefaultHeader) {
  const AWSTokenResponse c = creds("");
  const std::vector<std::string> block = {"# Zelvo - AWS role [r] - Expires " + kExpiry, "aws_access_key_id=AKID",
                                          "aws_secret_access_key=SECRET", "aws_session_token=TOKEN"};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), block.begin(), block.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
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

TEST_F(AwsFile, FollowsASymbolicLinkAndFailsWithoutTouchingAMissingFile) {
  write("[default]\n", 0600);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  const AWSTokenResponse c = creds("");
  ASSERT_TRUE(modifyAWSConfigFile(link, "r", &c));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read().find("aws_session_token=TOKEN\n"), std::string::npos);
  auto missing = modifyAWSConfigFile(dir_ + "/none", "r", &c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no temporary file left
}

// In a shared sticky folder a link planted by another user must not make the
// daemon rewrite a file of that user's choosing, nor give it the secrets.
TEST_F(AwsFile, WritesOnlyARegularFileOfTheUserThroughLinksOfTheUserOrRoot) {
  const AWSTokenResponse c = creds("");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ::zelvo::testing::LateFifoWriter late(fifo);
  const auto start = std::chrono::steady_clock::now();
  auto refused = modifyAWSConfigFile(fifo, "r", &c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().Message(), "refusing AWS credentials file " + fifo + ": not a regular file");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  constexpr uid_t kOther = 65534;
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write("[default]\nmine = 1\n", 0644);  // the file the planted link points at
  const std::string planted = shared + "/credentials";
  ASSERT_EQ(::symlink(path_.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
  const std::string theirs = shared + "/theirs";
  { std::ofstream(theirs) << "[default]\n"; }
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  // A link of root is followed like one of the user.
  const std::string rootLink = dir_ + "/root-link";
  ASSERT_EQ(::symlink(planted.c_str(), rootLink.c_str()), 0);
  const struct {
    std::string path, error;
  } cases[] = {
      {planted, "refusing AWS credentials file " + planted + ": symbolic link " + planted + " belongs to another user"},
      {rootLink,
       "refusing AWS credentials file " + rootLink + ": symbolic link " + planted + " belongs to another user"},
      {theirs, "refusing AWS credentials file " + theirs + ": owned by another user"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    for (const AWSTokenResponse* with : {&c, static_cast<const AWSTokenResponse*>(nullptr)}) {
      auto st = modifyAWSConfigFile(tc.path, "r", with);
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().Message(), tc.error);
      }
    }
  }
  EXPECT_EQ(read(), "[default]\nmine = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    std::ifstream in(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[default]\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2);  // no temporary file
}

TEST(RefreshDelay, TwoMinutesAheadButNeverAnUnbrokenLoop) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(refreshDelay(now + std::chrono::minutes(60), now), std::chrono::minutes(58));
  EXPECT_EQ(refreshDelay(now + std::chrono::seconds(30), now), std::chrono::seconds(10));
  EXPECT_EQ(refreshDelay(now - std::chrono::hours(1), now), std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelvo::daemon
