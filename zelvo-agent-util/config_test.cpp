/*
 * Tests the agent configuration file against golden files in testdata. It covers reads and
 * write-backs, error texts, the file type and 1 MiB size limits, modes of new and kept files,
 * writes through a symbolic link, and failed or refused writes that leave the old file and no
 * temporary file. Each fixture test gets a fresh temporary directory and the mask 022, and both
 * are undone afterwards. Tests that lower a limit or change the user do the write in a forked
 * child, which reports back through its exit status.
 */
#include "zelvo-agent-util/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"

namespace zelvo::util {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line feeds compare byte for byte with the golden files.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so a longer earlier content leaves no tail behind.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A failed stat is recorded as a test failure, but the function still returns the masked mode of
  // the zeroed struct.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the directory it made.
    char tmpl[] = "/tmp/zelvo-config-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed mask makes the expected modes independent of the mask the test runner happens to
    // have.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }
  // Every entry of the directory, to catch temporary files left behind.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted, so the comparisons do not depend on the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
  }
  Configuration full() const {
    Configuration c;
    c.Id = "signer-1";
    c.Secret = "c2VjcmV0+/w==";
    c.TrustedServers = std::vector<TrustedServerConfiguration>{
        {"https://zelvo.example/?a=<b>&c", slurp("testdata/cert.pem")}, {"https://only-url.example", ""}, {}};
    return c;
  }

  std::string dir_;
  mode_t old_mask_ = 022;
};

// Each input file is read, and what it reads as is written back and compared
// with a golden file, or the read fails with the given text.
TEST_F(ConfigTest, ReadsAndWritesBack) {
  struct Case {
    const char* input;
    const char* golden;  // nullptr: the read fails
    const char* error;
  };
  // Inputs get the testdata/ prefix when they are read, and goldens carry it already. Feeding
  // full.golden back as an input checks that a written file reads back as itself.
  const Case cases[] = {
      {"read/mixed-case.json", "testdata/mixed-case.golden", ""},
      {"read/null.json", "testdata/empty-record.golden", ""},
      {"read/empty-object.json", "testdata/empty-record.golden", ""},
      {"read/nulls.json", "testdata/empty-record.golden", ""},
      {"read/empty-list.json", "testdata/empty-list.golden", ""},
      {"full.golden", "testdata/full.golden", ""},
      {"read/empty.json", nullptr, "EOF"},
      {"read/blank.json", nullptr, "EOF"},
      {"read/truncated.json", nullptr, "unexpected EOF"},
      {"read/cut-literal.json", nullptr, "unexpected EOF"},
      {"read/number-id.json", nullptr, "field \"id\": cannot decode number as string"},
      {"read/array.json", nullptr, "cannot decode array as object"},
      {"read/malformed.json", nullptr, "invalid JSON: syntax error at byte 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = ReadConfig(std::string("testdata/") + c.input);
    if (!c.golden) {
      ASSERT_FALSE(config.has_value());
      // The whole message is compared, so an empty file and a blank one must both give exactly
      // "EOF".
      EXPECT_EQ(config.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    // Every case writes the same path, so each write also replaces the previous case's file.
    const std::string out = dir_ + "/out.json";
    ASSERT_TRUE(WriteConfig(out, *config).has_value());
    EXPECT_EQ(slurp(out), slurp(c.golden));
  }
  // Beyond the text, the errors must be the very causes that callers test for with Is.
  EXPECT_TRUE(ReadConfig("testdata/read/empty.json").error().Is(ErrEOF()));
  EXPECT_TRUE(ReadConfig("testdata/read/truncated.json").error().Is(ErrUnexpectedEOF()));
}

TEST_F(ConfigTest, FieldsAsRead) {
  auto mixed = ReadConfig("testdata/read/mixed-case.json");
  ASSERT_TRUE(mixed.has_value());
  // Keys written in mixed case still fill the fields, since keys match without regard to case.
  EXPECT_EQ(mixed->Id, "signer");
  EXPECT_EQ(mixed->Secret, "c2VjcmV0");
  ASSERT_TRUE(mixed->TrustedServers.has_value());
  EXPECT_EQ(*mixed->TrustedServers, (std::vector<TrustedServerConfiguration>{{"https://a.example", ""}}));

  // An empty object leaves TrustedServers unset, while an empty list reads as a present but empty
  // vector.
  EXPECT_EQ(ReadConfig("testdata/read/empty-object.json"), Configuration{});
  EXPECT_EQ(ReadConfig("testdata/read/empty-list.json")->TrustedServers,
            std::optional(std::vector<TrustedServerConfiguration>{}));

  // The PEM text with its line feeds comes back byte for byte.
  EXPECT_EQ(ReadConfig("testdata/full.golden"), full());
}

TEST_F(ConfigTest, WritesGolden) {
  const std::string path = dir_ + "/agent.json";
  ASSERT_TRUE(WriteConfig(path, full()).has_value());
  EXPECT_EQ(slurp(path), slurp("testdata/full.golden"));
}

TEST_F(ConfigTest, MissingFile) {
  const std::string path = dir_ + "/none.json";
  auto config = ReadConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().Is(ErrNotExist()));
  // A missing file reports the open operation with the path and the ENOENT text.
  EXPECT_EQ(config.error().Message(), "open " + path + ": no such file or directory");
  // A directory fails as not a regular file, so callers cannot mistake it for a missing
  // configuration.
  EXPECT_FALSE(ReadConfig(dir_).has_value());  // a directory is no file, and not a missing one
  EXPECT_FALSE(ReadConfig(dir_).error().Is(ErrNotExist()));
}

// Only a regular file of at most 1 MiB is read: a FIFO would hold the reader
// until a writer comes, a device or a huge file would fill its memory.
TEST_F(ConfigTest, ReadsOnlyARegularFileOfSaneSize) {
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ::zelvo::testing::LateFifoWriter late(fifo);
  const auto start = std::chrono::steady_clock::now();
  auto read = ReadConfig(fifo);
  // The read must end within 2 s, so it must not wait on the FIFO for a writer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read " + fifo + ": not a regular file");

  const std::string limit = dir_ + "/limit.json", over = dir_ + "/over.json";
  const std::string value = "{\"id\":\"x\"}";
  // A file of exactly 1 MiB is accepted: 1048566 spaces plus the 10-byte value make 1048576 bytes.
  // The second file is one byte longer and is refused.
  spit(limit, std::string((1 << 20) - value.size(), ' ') + value);
  spit(over, std::string((1 << 20) - value.size() + 1, ' ') + value);
  auto atLimit = ReadConfig(limit);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Message();
  EXPECT_EQ(atLimit->Id, "x");
  auto tooLarge = ReadConfig(over);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().Message(), "read " + over + ": file larger than 1 MiB");
}

TEST_F(ConfigTest, DeviceIsRefused) {
  // A device is refused by its type before any byte is read.
  auto read = ReadConfig("/dev/zero");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read /dev/zero: not a regular file");
}

TEST_F(ConfigTest, Modes) {
  // New directories 0700 and new files 0600; an existing file keeps its mode.
  const std::string nested = dir_ + "/a/b/.zelvo/agent.json";
  // Every missing folder on the way, a, b and .zelvo, is made.
  ASSERT_TRUE(WriteConfig(nested, Configuration{}).has_value());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/.zelvo"), 0700u);
  EXPECT_EQ(modeOf(nested), 0600u);

  // Each pass replaces an existing file, whose mode carries over to the new one whatever the mask
  // would give.
  for (mode_t mode : {0644u, 0640u, 0600u}) {
    const std::string path = dir_ + "/kept.json";
    spit(path, "{}");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(WriteConfig(path, full()).has_value());
    EXPECT_EQ(modeOf(path), mode);
    EXPECT_EQ(slurp(path), slurp("testdata/full.golden"));
  }

  // A path below a plain file cannot be made.
  auto blocked = WriteConfig(dir_ + "/kept.json/agent.json", Configuration{});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message(), "mkdir " + dir_ + "/kept.json: not a directory");
}

TEST_F(ConfigTest, WritesThroughSymbolicLink) {
  fs::create_directory(dir_ + "/real");
  const std::string target = dir_ + "/real/agent.json";
  spit(target, "{}");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // The link is relative to its own folder. After the write it must still be a link, its target
  // must hold the new text and keep 0644, and no temporary file may stay beside it.
  fs::create_symlink("real/agent.json", dir_ + "/link.json");
  ASSERT_TRUE(WriteConfig(dir_ + "/link.json", full()).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_EQ(slurp(target), slurp("testdata/full.golden"));
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(entries(dir_ + "/real"), std::vector<std::string>{"agent.json"});
}

// A write that fails part way (the file-size limit stops it) leaves the old
// file as it was and no temporary file beside it.
TEST_F(ConfigTest, FailedWriteKeepsOldFile) {
  const std::string path = dir_ + "/agent.json";
  const std::string old_text = slurp("testdata/mixed-case.golden");
  spit(path, old_text);
  Configuration big = full();
  // 64 KiB of secret is well over the 4096-byte file-size limit, so the write fails part way
  // through.
  big.Secret.assign(64 * 1024, 'A');

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = WriteConfig(path, big);
    // Only the exit status reaches the parent, and _exit ends the child without running the test
    // framework's teardown.
    bool too_large = !st && st.error().Message() == "write " + path + ": file too large";
    ::_exit(too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the size limit's error";
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"agent.json"});
}

// A file the writer may not write is refused, even in a directory where it
// could make and rename files.
TEST_F(ConfigTest, ReadOnlyFileIsRefused) {
  const std::string path = dir_ + "/agent.json";
  const std::string old_text = slurp("testdata/mixed-case.golden");
  spit(path, old_text);
  // An open directory means the writer could make and rename files there, so any refusal must come
  // from the check of the file itself.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // As root the file stays root's and writable only by its owner, and the child then runs as uid
  // and gid 65534. A non-root run makes the file read-only for its owner instead.
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As root the file's owner (root) keeps it from an unprivileged writer.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto st = WriteConfig(path, full());
    ::_exit(!st && st.error().Message() == "open " + path + ": permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was not refused with the open error";
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"agent.json"});
}

TEST(ConfigStringTest, LeavesSecretOut) {
  Configuration c;
  // With no list, the brackets are still printed empty.
  EXPECT_EQ(c.String(), "id: '' trusted_servers: '[]'");
  c.Id = "signer";
  c.Secret = "c2VjcmV0";
  c.TrustedServers = std::vector<TrustedServerConfiguration>{{"https://a", "PEM"}, {"https://b", ""}};
  // An empty certificate leaves a space before the closing brace, and the secret never shows.
  EXPECT_EQ(c.String(), "id: 'signer' trusted_servers: '[{https://a PEM} {https://b }]'");
}

TEST(ConfigStringTest, DefaultFile) { EXPECT_EQ(DefaultConfigFile("/home/u"), "/home/u/.zelvo/agent.json"); }

}  // namespace
}  // namespace zelvo::util
