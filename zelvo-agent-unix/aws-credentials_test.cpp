/*
 * Checks modifyAWSConfigFile and refreshDelay against real files in a fresh temporary folder per
 * test. Each test writes a credentials file, edits it through the public calls, and compares the
 * text, mode, owner and group of what is left, and which entries remain in the folder. The tests
 * that need other users run only as root: they chown files to fixed ids and fork children that
 * switch identity through runAs. The last file test races the daemon's edits against a second
 * child that keeps swapping a parent folder, and then asks the AWS Python library how it reads the
 * result.
 */
#include "zelvo-agent-unix/aws-credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/base/diaglog.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zelvo::daemon {
namespace {

using model::role::AWSTokenResponse;
namespace fs = std::filesystem;

// The tag makes each fetch's values distinct, so a later check can tell which write a line came
// from. The fixed expiry makes the expected header text constant.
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
  // TZ is set before any formatting so that the block's Expires line renders as kExpiry on any
  // host.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string pattern = fs::temp_directory_path().string() + "/aws-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of the pattern in place, so the buffer must be writable and is
    // then the folder's path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/credentials";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The default mode of 0640 lets the first test check that group read survives a rewrite.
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

constexpr uid_t kOtherUser = 65534;

const std::string kExpiry = "Friday, 01-Jan-27 00:00:00 UTC";

TEST_F(AwsFile, WriteRefreshAndClearKeepTheUsersLinesAndOtherProfiles) {
  const std::string other = "[profile work]\naws_access_key_id = WORK\naws_secret_access_key = WORKSECRET\n";
  write("[default]\naws_access_key_id = MINE\n  aws_secret_access_key=MYSECRET\n" + other + "region=x");
  const AWSTokenResponse first = creds("1"), second = creds("2");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "admin", &first));
  const std::string commented = "#aws_access_key_id = MINE\n#  aws_secret_access_key=MYSECRET\n";
  // The first write comments out the user's own [default] keys with '#' and puts the marked block
  // right after the header. Other profiles and trailing text stay byte for byte.
  EXPECT_EQ(read(), "[default]\n# Zelvo - AWS role [admin] - Expires " + kExpiry +
                        "\naws_access_key_id=AKID1\naws_secret_access_key=SECRET1\naws_session_token=TOKEN1\n" +
                        commented + other + "region=x");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "admin", &second));
  // A refresh rewrites the existing block in place, in the form editCredentialText gives a block
  // it finds. The expected header and the spacing around '=' differ from the first write.
  EXPECT_EQ(read(), "[default]\n# Zelvo - AWS role admin - Expires " + kExpiry +
                        "\naws_access_key_id = AKID2\naws_secret_access_key = SECRET2\naws_session_token = TOKEN2\n" +
                        commented + other + "region=x");
  // Clearing drops the block but leaves the user's keys commented out.
  ASSERT_TRUE(modifyAWSConfigFile(path_, "", nullptr));
  EXPECT_EQ(read(), "[default]\n" + commented + other + "region=x");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // By secretMode, 0600 | (0640 & 0040) gives 0640, so the group's read bit is kept.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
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
  // The missing file fails at the open in readTarget, so no temporary file is ever made for it.
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
  // The folder holds only the target and the link; a leftover temporary file would make three.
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
  // Under two seconds shows the fifo is refused from its fstat type check without the call
  // blocking on the fifo.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().Message(), "refusing AWS credentials file " + fifo + ": not a regular file");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  constexpr uid_t kOther = 65534;
  const std::string shared = dir_ + "/shared";
  // The chmod repeats the mode because mkdir's mode is reduced by the umask, and the sticky bit
  // matters here.
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write("[default]\nmine = 1\n", 0644);  // the file the planted link points at
  const std::string planted = shared + "/credentials";
  ASSERT_EQ(::symlink(path_.c_str(), planted.c_str()), 0);
  // lchown changes the owner of the link itself, which is what the walk compares, and leaves the
  // file it points at alone.
  ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
  const std::string theirs = shared + "/theirs";
  { std::ofstream(theirs) << "[default]\n"; }
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  // A link of root is followed like one of the user.
  const std::string rootLink = dir_ + "/root-link";
  // The test runs as root, so this link belongs to root and is followed. The error then names
  // planted, the first link on the walk owned by another user.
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
    // Both writing (with credentials) and clearing (null) must be refused with the same message.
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
  // Only the link and theirs remain; a temporary file left by a refused edit would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2);  // no temporary file
}

// The secrets are the user's alone whatever mode the file had, as when
// someone who may write its folder renames one of the user's readable files
// over it: no other user may read the new file, and its group only read it.
TEST_F(AwsFile, TheNewFileIsForItsOwnerAndAtMostReadByItsGroup) {
  const struct {
    mode_t before, after;
  } cases[] = {{0644, 0640}, {0666, 0640}, {0755, 0640}, {0604, 0600}, {0622, 0600}, {0400, 0600}, {0600, 0600}};
  const AWSTokenResponse c = creds("");
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << tc.before);
    write("[default]\n", tc.before);
    ASSERT_TRUE(modifyAWSConfigFile(path_, "r", &c));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The 07777 mask also catches setuid, setgid or sticky bits carried over from the old mode.
    EXPECT_EQ(st.st_mode & 07777, tc.after) << std::oct << (st.st_mode & 07777);
    EXPECT_NE(read().find("aws_secret_access_key=SECRET\n"), std::string::npos);
  }
}

// A rewrite cut short where no exit path runs (SIGKILL) may leave its
// temporary file of secrets: the next edit removes the user's own, and only
// those no live writer holds.
TEST_F(AwsFile, AnEditRemovesTheLeftoversOfAnEarlierRewrite) {
  write("[default]\n", 0600);
  // Only the leftover matches the full pattern of a rewrite's name; the kept names differ in
  // suffix length or prefix, or (HeLd00) are locked.
  const std::string leftover = dir_ + "/credentials.zelvo-Ab3dE9", held = dir_ + "/credentials.zelvo-HeLd00";
  const std::vector<std::string> kept = {"credentials.zelvo-notes", "credentials.zelvo-Ab3dE", "credentials.old",
                                         "other.zelvo-Ab3dE9", "credentials.zelvo-HeLd00"};
  for (const std::string& name : kept) ::zelvo::testing::WriteFile(dir_ + "/" + name, "mine", 0600);
  ::zelvo::testing::WriteFile(leftover, "aws_secret_access_key=OLD\n", 0600);
  const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Holding an exclusive flock on HeLd00 makes it look like the file of a rewrite still running,
  // which the cleanup must leave.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // as a rewrite under way holds its file
  const AWSTokenResponse c = creds("");
  ASSERT_TRUE(modifyAWSConfigFile(path_, "r", &c));
  ::close(writer);
  EXPECT_FALSE(fs::exists(leftover));
  for (const std::string& name : kept) {
    EXPECT_EQ(::zelvo::testing::ReadFile(dir_ + "/" + name), "mine") << name;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // Another user's file of that name, or a link, is not the user's leftover.
  ::zelvo::testing::WriteFile(leftover, "theirs", 0600);
  ASSERT_EQ(::chown(leftover.c_str(), kOtherUser, kOtherUser), 0);
  const std::string link = dir_ + "/credentials.zelvo-L1nk00";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  // A clear runs the same cleanup. A file of another user or a symbolic link with a leftover's
  // name must survive it.
  ASSERT_TRUE(modifyAWSConfigFile(path_, "", nullptr));
  EXPECT_EQ(::zelvo::testing::ReadFile(leftover), "theirs");
  EXPECT_TRUE(fs::is_symlink(link));
}

// Runs `body` in a child process as `uid` with primary group `gid` and only
// the groups `groups`: its exit status, or -1 when it did not end in `limit`.
int runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body,
          std::chrono::seconds limit = std::chrono::seconds(60)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups and gid can only be changed while still root, so setuid comes
    // last. Exit code 120 marks a failed switch.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::_exit(body());
  }
  if (pid < 0) return -1;
  const std::optional<int> status = ::zelvo::testing::WaitForExit(pid, limit);
  if (!status) {
    ::zelvo::testing::StopProcess(pid);
    return -1;
  }
  // A child killed by a signal counts as -1, like one that overran the limit.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Users with no entry in the password file: the kernel needs none.
constexpr uid_t kVictim = 61001, kAttacker = 61002;
constexpr gid_t kOtherGroup = 61003;

// The file's group is kept only when the user is a member of it; otherwise
// its members would read the new secrets under whatever group the new file
// got, so the new file is for its owner alone.
TEST_F(AwsFile, AGroupTheUserIsNotInGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The folder belongs to kVictim so the child, running as that user, may create and rename the
  // temporary file in it.
  ASSERT_EQ(::chown(dir_.c_str(), kVictim, kVictim), 0);
  const std::string log = dir_ + "/log";
  const struct {
    std::string name;
    std::vector<gid_t> groups;
    mode_t before, after;
    gid_t group;
    bool logged;
  } cases[] = {
      {"a member keeps the group", {kOtherGroup}, 0640, 0640, kOtherGroup, false},
      {"a non-member keeps no group bits", {}, 0640, 0600, kVictim, true},
      {"nor other bits", {}, 0664, 0600, kVictim, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("[default]\n", tc.before);
    ASSERT_EQ(::chown(path_.c_str(), kVictim, kOtherGroup), 0);
    ASSERT_EQ(::chmod(path_.c_str(), tc.before), 0);
    fs::remove(log);
    const int status = runAs(kVictim, kVictim, tc.groups, [&] {
      // The child sends its stderr, where diag prints, to the log, so the parent can look for the
      // group message.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) return 3;
      diag::SetDiscard(false);
      const AWSTokenResponse c = creds("");
      return modifyAWSConfigFile(path_, "r", &c) ? 0 : 1;
    });
    ASSERT_EQ(status, 0) << ::zelvo::testing::ReadFile(log);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, tc.after);
    EXPECT_EQ(st.st_gid, tc.group);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_NE(read().find("aws_secret_access_key=SECRET\n"), std::string::npos);
    const std::string logged = ::zelvo::testing::ReadFile(log);
    EXPECT_EQ(logged.find("AWS credentials file " + path_ +
                          ": cannot keep its group 61003: operation not permitted; "
                          "the new file is for its owner only\n") != std::string::npos,
              tc.logged)
        << logged;
  }
}

// Another user who may rename the entries of a parent folder (one writable
// by all, without the sticky bit) swaps the user's folder, back and forth,
// for a link to a folder of theirs and for that folder itself, while the
// daemon rewrites the file again and again.
TEST(AwsFileRace, AnotherUserSwappingAParentFolderGetsNothingAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const ::zelvo::testing::TempDir base;
  ASSERT_EQ(::chmod(base.Path().c_str(), 0755), 0);
  const std::string shared = base.Path("shared"), mine = shared + "/proj", evil = shared + "/evil";
  const std::string file = mine + "/credentials", loot = base.Path("loot"), ran = base.Path("process-ran");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::chown(mine.c_str(), kVictim, kVictim), 0);
  const std::string original = "[default]\naws_access_key_id = MINE\n";
  ::zelvo::testing::WriteFile(file, original, 0600);
  ASSERT_EQ(::chown(file.c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(::mkdir(evil.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(evil.c_str(), 0777), 0);
  ASSERT_EQ(::chown(evil.c_str(), kAttacker, kAttacker), 0);
  // This profile would run a shell that creates `ran`; the checks below confirm it never reaches
  // the user's file or runs.
  const std::string bait = "[default]\n[evil]\ncredential_process = /bin/sh -c 'touch " + ran + "'\n";
  ::zelvo::testing::WriteFile(evil + "/credentials", bait, 0666);
  ASSERT_EQ(::chown((evil + "/credentials").c_str(), kAttacker, kAttacker), 0);
  ASSERT_EQ(::chmod((evil + "/credentials").c_str(), 0666), 0);
  // base is root's and 0755, so the other user can only rename inside shared, which is 0777
  // without the sticky bit.
  ASSERT_EQ(::chown(base.Path().c_str(), 0, 0), 0);
  {
    // The file belongs to the other user; any text containing SECRET that the swapping child reads
    // is appended to it.
    const int fd = ::open(loot.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(loot.c_str(), kAttacker, kAttacker), 0);
  }
  constexpr auto kRace = std::chrono::seconds(20);

  // The attacker: swaps, and keeps whatever secret it can read in its folder.
  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kAttacker) != 0 || ::setuid(kAttacker) != 0) ::_exit(120);
    const std::string moved = shared + "/proj.moved";
    const auto end = std::chrono::steady_clock::now() + kRace;
    auto grab = [&](const std::string& folder) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string text = ::zelvo::testing::ReadFile(e.path().string());
        if (text.find("SECRET") != std::string::npos) std::ofstream(loot, std::ios::app) << text;
      }
    };
    for (unsigned round = 0; std::chrono::steady_clock::now() < end; round++) {
      // Each round moves the user's folder aside and puts a link or the other folder in its place,
      // then restores both. Exit codes 121 to 124 tell which rename, link or unlink failed.
      if (::rename(mine.c_str(), moved.c_str()) != 0) ::_exit(121);
      // Every other round a link, else the attacker's own folder in place.
      const bool link = round % 2 == 0;
      if (link ? ::symlink(evil.c_str(), mine.c_str()) != 0 : ::rename(evil.c_str(), mine.c_str()) != 0) ::_exit(122);
      for (int spin = 0; spin < 200; spin++) std::this_thread::yield();
      grab(mine);
      if (link ? ::unlink(mine.c_str()) != 0 : ::rename(mine.c_str(), evil.c_str()) != 0) ::_exit(123);
      if (::rename(moved.c_str(), mine.c_str()) != 0) ::_exit(124);
      for (int spin = 0; spin < 200; spin++) std::this_thread::yield();
    }
    grab(evil);
    ::_exit(0);
  }
  // The daemon: writes, refreshes and clears, as its chain would, only faster.
  int rewrites[2] = {0, 0};  // done, refused
  int counts[2];
  ASSERT_EQ(::pipe(counts), 0);
  const int victim = runAs(
      kVictim, kVictim, {},
      [&] {
        const auto end = std::chrono::steady_clock::now() + kRace;
        int done[2] = {0, 0};
        for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
          const AWSTokenResponse c = creds(std::to_string(i));
          // Every fifth edit (i % 5 == 4) clears the block; the others write new credentials.
          done[modifyAWSConfigFile(file, "admin", i % 5 == 4 ? nullptr : &c) ? 0 : 1]++;
        }
        return ::write(counts[1], done, sizeof done) == sizeof done ? 0 : 1;
      },
      kRace + std::chrono::seconds(30));
  ::close(counts[1]);
  EXPECT_EQ(::read(counts[0], rewrites, sizeof rewrites), static_cast<ssize_t>(sizeof rewrites));
  ::close(counts[0]);
  const std::optional<int> attacked = ::zelvo::testing::WaitForExit(attacker, std::chrono::seconds(30));
  if (!attacked) ::zelvo::testing::StopProcess(attacker);
  ASSERT_TRUE(attacked && WIFEXITED(*attacked)) << "the attacker did not end";
  ASSERT_EQ(WEXITSTATUS(*attacked), 0) << "a swap failed";
  ASSERT_EQ(victim, 0);
  std::printf("%d rewrites done, %d refused\n", rewrites[0], rewrites[1]);
  // Fewer than 100 completed rewrites would mean the race barely overlapped the edits.
  EXPECT_GT(rewrites[0], 100) << "too few rewrites went through to show anything";

  EXPECT_EQ(::zelvo::testing::ReadFile(loot), "") << "the attacker read the user's secrets";
  auto names = [](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Neither folder keeps a temporary file, and proj.moved is gone, so every swap was undone.
  EXPECT_EQ(names(evil), std::vector<std::string>{"credentials"});
  EXPECT_EQ(names(mine), std::vector<std::string>{"credentials"}) << "a temporary file was left";
  EXPECT_EQ(names(shared), (std::vector<std::string>{"evil", "proj"}));
  EXPECT_EQ(::zelvo::testing::ReadFile(evil + "/credentials"), bait);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kVictim);
  // kVictim is in no supplementary group, so its edits leave 0600 with its own ownership.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = ::zelvo::testing::ReadFile(file);
  EXPECT_EQ(text.find("evil"), std::string::npos) << text;
  EXPECT_EQ(text.find("credential_process"), std::string::npos) << text;
  EXPECT_NE(text.find("#aws_access_key_id = MINE\n"), std::string::npos) << text;

  // What the AWS tools make of the file: no profile that runs a process.
  if (::zelvo::testing::RunTool({"/usr/bin/python3", "-c", "import botocore"}).exit_code != 0) {
    GTEST_SKIP() << "botocore is missing";
  }
  const ::zelvo::testing::RunResult tools = ::zelvo::testing::RunTool(
      {"/usr/bin/python3", "-c",
       "import botocore.session\n"
       "s = botocore.session.Session()\n"
       "print(sorted(p for p, v in s.full_config['profiles'].items() if 'credential_process' in v))\n"},
      {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_CONFIG_FILE", base.Path("no-aws-config")}});
  EXPECT_EQ(tools.exit_code, 0) << tools.err;
  // The library finds no profile with credential_process in the user's file, and the shell command
  // never ran.
  EXPECT_EQ(tools.out, "[]\n");
  EXPECT_NE(::access(ran.c_str(), F_OK), 0);
}

TEST(RefreshDelay, TwoMinutesAheadButNeverAnUnbrokenLoop) {
  const auto now = std::chrono::system_clock::now();
  // Traced: 60 min − 2 min gives 58 min. 30 s − 2 min is negative and is raised to the 10 s floor,
  // as is an expiry an hour past.
  EXPECT_EQ(refreshDelay(now + std::chrono::minutes(60), now), std::chrono::minutes(58));
  EXPECT_EQ(refreshDelay(now + std::chrono::seconds(30), now), std::chrono::seconds(10));
  EXPECT_EQ(refreshDelay(now - std::chrono::hours(1), now), std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelvo::daemon
