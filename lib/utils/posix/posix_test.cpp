/*
 * Exercises the posix helpers against real folders, pipes, sockets and child processes. It covers
 * Go-style errno texts, whole writes and reads, the descriptor walk through links and made
 * folders, and atomic replacement with a TempFileSlot. It also covers Unix socket listen, dial,
 * peer checks and the accept loop's back-off, and Spawn's setup of children. Table-driven tests
 * run each case under SCOPED_TRACE, so a failure names its path or case. Tests that change
 * process-wide state (working directory, umask, signal disposition or mask) put it back before
 * asserting further, and the one that needs root skips without it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/posix/files.h"
#include "lib/utils/posix/io.h"
#include "lib/utils/posix/spawn.h"
#include "lib/utils/posix/unix-socket.h"
#include "tests/support/files.h"

namespace zelvo::posix {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

TEST(PosixErrors, TextsAreGoForm) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(OsError("stat", "/x y", ENOENT).Message(), "stat /x y: no such file or directory");
  EXPECT_EQ(OsError(SysFailure{"open", "/f", EISDIR}).Message(), "open /f: is a directory");
}

TEST(PosixWrites, WholeWritesAndAPeerThatWentAway) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // More than the socket buffer: the writer sees short writes.
  const std::string big(4u << 20, 'z');
  std::string got;
  // The reader drains the other end at the same time; without it SendAll would block for good once
  // the socket buffer is full.
  std::thread reader([&] {
    char buf[65536];
    // Stops once every byte has arrived, because sv[0] is still open and one more read would block
    // instead of seeing end of file.
    for (ssize_t n; got.size() < big.size() && (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  EXPECT_EQ(SendAll(sv[0], big), 0);
  reader.join();
  EXPECT_EQ(got, big);
  ::close(sv[1]);
  // No SIGPIPE ends the test binary here: the error comes back instead.
  EXPECT_EQ(SendAll(sv[0], "after"), EPIPE);
  ::close(sv[0]);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(SendAll(p[1], "to a pipe"), 0);  // not a socket: written all the same
  char buf[16] = {};
  // 9 is the length of "to a pipe"; the whole text arrived in one piece.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 9);
  ::close(p[0]);
  // With the read end closed, write(2) raises SIGPIPE, and WriteAll has no MSG_NOSIGNAL to prevent
  // it; ignoring the signal lets EPIPE come back as a value.
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(p[1], "x"), EPIPE);
  ::signal(SIGPIPE, old);
  ::close(p[1]);
}

TEST(PosixFiles, ReadWholeFileNamesTheFailedStep) {
  TempDir dir;
  WriteFile(dir.Path("f"), std::string(20000, 'a') + "end");
  auto text = ReadWholeFile(dir.Path("f"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 20003u);
  auto missing = ReadWholeFile(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "open");
  EXPECT_EQ(missing.error().err, ENOENT);
  // Opening a folder read-only succeeds, so the failure comes from read(2), and the step named is
  // "read", not "open".
  auto directory = ReadWholeFile(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().op, "read");
  EXPECT_EQ(directory.error().err, EISDIR);
}

// The (device, inode) of what `path` names, or of an open descriptor.
std::pair<dev_t, ino_t> identity(const std::string& path) {
  // A (device, inode) pair is compared instead of a path, because the walk returns only a
  // descriptor for the folder.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

TEST(PosixWalk, ReachesTheFolderOfTheLastNameThroughLinksOfTheUser) {
  TempDir dir;
  const std::string real = dir.Path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((real + "/sub").c_str(), 0755), 0);
  WriteFile(real + "/file", "x");
  // One link of each kind: relative, absolute, a last name that is a link, a link to a folder, and
  // "loop", which names itself until the walk passes kMaxLinks.
  ASSERT_EQ(::symlink("real", dir.Path("rel").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.Path("abs").c_str()), 0);
  ASSERT_EQ(::symlink("real/file", dir.Path("leaf").c_str()), 0);
  ASSERT_EQ(::symlink("real/sub", dir.Path("down").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.Path("loop").c_str()), 0);
  // "abs//./file" checks that empty and "." names are dropped. The last case ends on a folder
  // name, which still comes back as a name in its parent.
  const struct {
    std::string path, folder, name;
  } cases[] = {
      {real + "/file", real, "file"},
      {real + "/none", real, "none"},
      {dir.Path("rel/file"), real, "file"},
      {dir.Path("abs//./file"), real, "file"},
      {dir.Path("leaf"), real, "file"},
      {dir.Path("rel/sub/../file"), real, "file"},
      // ".." after a link is the parent of the link's target, as the kernel has it.
      {dir.Path("down/../file"), real, "file"},
      {dir.Path("real"), dir.Path(), "real"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto entry = WalkToEntry(tc.path);
    // On failure only one of sys and foreignLink is set, so both are printed.
    ASSERT_TRUE(entry) << entry.error().sys.op << " " << entry.error().sys.err << " " << entry.error().foreignLink;
    EXPECT_EQ(identity(entry->folder.Get()), identity(tc.folder));
    EXPECT_EQ(entry->name, tc.name);
  }
  // A relative path starts at the working directory.
  const std::string cwd = std::filesystem::current_path();
  // The working directory is restored before the assertion, so that a failing ASSERT cannot return
  // early and leave later tests running inside dir.
  std::filesystem::current_path(dir.Path());
  auto relative = WalkToEntry("rel/file");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(identity(relative->folder.Get()), identity(real));

  // Expected failures. "" fails at once. "none/file" is a missing folder with makeFolders off.
  // "file/more" goes through a regular file. "loop" runs out of links. A trailing "/" or "." and a
  // bare "/" leave a last name that names no entry.
  const struct {
    std::string path;
    std::string_view op;
    int err;
  } failures[] = {
      {"", "open", ENOENT},
      {dir.Path("none/file"), "open", ENOENT},
      {real + "/file/more", "open", ENOTDIR},
      {dir.Path("loop"), "open", ELOOP},
      {real + "/", "open", EISDIR},
      {real + "/.", "open", EISDIR},
      {"/", "open", EISDIR},
  };
  for (const auto& tc : failures) {
    SCOPED_TRACE(tc.path);
    auto failed = WalkToEntry(tc.path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sys.op, tc.op);
    EXPECT_EQ(failed.error().sys.err, tc.err);
    // None of these is a "mkdir" failure, so the file reported is the path exactly as given.
    EXPECT_EQ(failed.error().sys.file, tc.path);
  }
}

TEST(PosixWalk, MakesMissingFoldersOnRequest) {
  TempDir dir;
  // Fixing the umask makes the expected mode certain: 0750 & ~022 is still 0750.
  const mode_t mask = ::umask(022);
  // The braces give makeFolders, then folderMode.
  auto made = WalkToEntry(dir.Path("a/b/c"), {true, 0750});
  ::umask(mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "c");
  EXPECT_EQ(identity(made->folder.Get()), identity(dir.Path("a/b")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Only the folders on the way are made; the last name "c" is left for the caller to create.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("a/b/c")));
  WriteFile(dir.Path("f"), "");
  // "f" is a regular file. With makeFolders on, the failure is reported as "mkdir" on dir/f with
  // ENOTDIR, not as an open of the whole path.
  auto blocked = WalkToEntry(dir.Path("f/b/c"), {true, 0755});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().sys.op, "mkdir");
  EXPECT_EQ(blocked.error().sys.file, dir.Path("f"));
  EXPECT_EQ(blocked.error().sys.err, ENOTDIR);
}

// Another user's link is never followed, wherever it stands; root's is.
TEST(PosixWalk, RefusesLinksOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  TempDir dir;
  // Lets the forked child, which runs as another user, search the folder to reach "theirs".
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  WriteFile(dir.Path("file"), "x");
  ASSERT_EQ(::symlink(dir.Path().c_str(), dir.Path("theirs").c_str()), 0);
  ASSERT_EQ(::lchown(dir.Path("theirs").c_str(), 65534, 65534), 0);
  // "mine" is root's own link and is followed, but its target runs through "theirs", so the walk
  // stops there.
  ASSERT_EQ(::symlink("theirs/file", dir.Path("mine").c_str()), 0);
  const struct {
    std::string path, link;
  } cases[] = {
      {dir.Path("theirs/file"), dir.Path("theirs")},
      {dir.Path("theirs"), dir.Path("theirs")},
      {dir.Path("mine"), dir.Path("theirs")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto refused = WalkToEntry(tc.path);
    ASSERT_FALSE(refused);
    // foreignLink is the path up to the refused link, spelled as the walk reached it, even when
    // the walk got there through "mine".
    EXPECT_EQ(refused.error().foreignLink, tc.link);
  }
  // A process of that user follows its own link, not root's view of it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because once the user id is dropped the process can no longer
    // change its group. Exit codes 1 and 2 keep a refused walk apart from a failed switch of user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(WalkToEntry(dir.Path("theirs/file")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PosixFiles, ReplaceEntryKeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Path("target");
  WriteFile(path, "old", 0640);
  auto entry = WalkToEntry(path);
  ASSERT_TRUE(entry);
  TempFileSlot slot;
  // The fields are the temporary prefix, the mode, a gid of -1 so that no group is given, and the
  // slot.
  Replacement how{"target.tmp-", 0640, static_cast<gid_t>(-1), &slot};
  auto replaced = ReplaceEntry(*entry, path, "new text", how);
  ASSERT_TRUE(replaced);
  // No group was asked for, so nothing could be lost.
  EXPECT_EQ(replaced->groupLost, 0);
  EXPECT_EQ(ReadFile(path), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Claim succeeds only on a free slot, so this shows that ReplaceEntry released the slot after
  // the rename.
  EXPECT_TRUE(slot.Claim());  // given back once the file was renamed

  // A rename that fails (onto a folder) removes the temporary file.
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0755), 0);
  auto onto = WalkToEntry(dir.Path("folder"));
  ASSERT_TRUE(onto);
  // renameat(2) cannot put a regular file over a folder. ReplaceEntry must then unlink its staged
  // file, which the listing below confirms.
  auto failed = ReplaceEntry(*onto, dir.Path("folder"), "lost", {"t-", 0600, static_cast<gid_t>(-1), {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().op, "rename");
  EXPECT_EQ(failed.error().file, dir.Path("folder"));
  EXPECT_EQ(ReadFile(path), "new text");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the two entries the test made remain: no "t-" file is left behind.
  EXPECT_EQ(left, (std::vector<std::string>{"folder", "target"}));
}

TEST(PosixFiles, ReadAllStopsAtItsLimit) {
  TempDir dir;
  WriteFile(dir.Path("f"), std::string(20000, 'a'));
  // A file exactly as long as the limit fits; one byte less of limit makes the last chunk overflow
  // it.
  for (const auto& [limit, ok] : {std::pair<size_t, bool>{20000, true}, {19999, false}}) {
    const int fd = ::open(dir.Path("f").c_str(), O_RDONLY);
    auto text = ReadAll(fd, "f", limit);
    ::close(fd);
    EXPECT_EQ(text.has_value(), ok) << limit;
    if (!ok) {
      EXPECT_EQ(text.error().err, EFBIG);
    }
  }
}

// The end of the process removes a temporary file it finds recorded, relative
// to the folder it was made in, and no replacement starts after that.
TEST(PosixFiles, TempFileSlotLetsTheEndOfTheProcessRemoveTheFile) {
  TempDir dir;
  const std::string path = dir.Path("target");
  WriteFile(path, "old", 0600);
  {
    TempFileSlot slot;
    auto entry = WalkToEntry(path);
    ASSERT_TRUE(entry);
    const Replacement how{"target.tmp-", 0600, static_cast<gid_t>(-1), &slot};
    ASSERT_TRUE(ReplaceEntry(*entry, path, "new", how));
    EXPECT_EQ(ReadFile(path), "new");
    // A file held as a writer holds it, in a folder since renamed: still found.
    ASSERT_TRUE(slot.Claim());
    WriteFile(dir.Path("t-123456"), "secret", 0600);
    const int dirfd = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(slot.Hold(dirfd, "t-123456"));
    const std::string moved = dir.Path() + ".moved";
    // With the folder moved away, the old path is useless, so only an unlinkat relative to the
    // held descriptor can remove the file.
    ASSERT_EQ(::rename(dir.Path().c_str(), moved.c_str()), 0);
    slot.RemoveForExit();
    EXPECT_NE(::access((moved + "/t-123456").c_str(), F_OK), 0);
    // The slot is now ended, so Release refuses and leaves the descriptor to its owner; the test
    // closes it itself.
    EXPECT_FALSE(slot.Release());  // the folder stays open for the end
    ::close(dirfd);
    // Moved back so that the next walk and the TempDir cleanup find the folder where they expect
    // it.
    ASSERT_EQ(::rename(moved.c_str(), dir.Path().c_str()), 0);
    // Ended: a replacement makes nothing and leaves the file alone.
    auto again = WalkToEntry(path);
    ASSERT_TRUE(again);
    // The same Replacement still points at the ended slot. Claim fails, so nothing is written and
    // the failure is "open" with ECANCELED.
    auto refused = ReplaceEntry(*again, path, "lost", how);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().op, "open");
    EXPECT_EQ(refused.error().err, ECANCELED);
  }
  EXPECT_EQ(ReadFile(path), "new");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left.push_back(e.path().filename());
  // "t-123456" is gone and no "target.tmp-" file was left by the refused replacement.
  EXPECT_EQ(left, std::vector<std::string>{"target"});
}

TEST(PosixUnixSockets, ListenDialAndPeerCheck) {
  TempDir dir;
  const std::string path = dir.Path("s");
  // A stale regular file sits at the socket path; the S_ISSOCK check below shows ListenUnix put a
  // socket in its place.
  WriteFile(path, "stale");
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().op;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No group or other bits: only the owner can reach the socket through its path.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(BoundPath(*listener), path);
  EXPECT_NE(::fcntl(*listener, F_GETFD) & FD_CLOEXEC, 0);

  auto client = DialUnix(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(::fcntl(*client, F_GETFL) & O_NONBLOCK, 0);
  const int served = ::accept(*listener, nullptr, nullptr);
  auto peer = PeerCredentials(served);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_TRUE(PeerIsUserOrRoot(*peer));
  // ucred is {pid, uid, gid}: uid 0 is accepted as root, and the effective uid plus one stands for
  // another user and is refused.
  EXPECT_TRUE(PeerIsUserOrRoot(ucred{1, 0, 0}));
  EXPECT_FALSE(PeerIsUserOrRoot(ucred{1, ::geteuid() + 1, 0}));
  ::close(served);
  ::close(*client);
  ::close(*listener);

  // An empty directory at the path goes like a file; one with entries stays.
  const std::string empty = dir.Path("empty"), full = dir.Path("full");
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  WriteFile(full + "/entry", "x");
  auto overEmpty = ListenUnix(empty);
  ASSERT_TRUE(overEmpty) << overEmpty.error().op;
  ::close(*overEmpty);
  auto overFull = ListenUnix(full);
  ASSERT_FALSE(overFull);
  EXPECT_EQ(overFull.error().op, "bind");

  // 200 bytes does not fit in sun_path (108 bytes on Linux), so both calls fail with EINVAL before
  // any system call on the path.
  const std::string tooLong(200, 'p');
  EXPECT_EQ(ListenUnix(tooLong).error().err, EINVAL);
  EXPECT_EQ(DialUnix(tooLong).error().err, EINVAL);
  auto none = DialUnix(dir.Path("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().op, "connect");
  EXPECT_EQ(none.error().err, ENOENT);
}

TEST(PosixUnixSockets, PeerHungUpOnlyWhenThePeerCanReadNoMore) {
  // The sentinels are negative, so they cannot clash with SHUT_RD, SHUT_WR or SHUT_RDWR, which are
  // all non-negative.
  constexpr int kLeaveOpen = -1, kClose = -2;  // else the peer's shutdown(2)
  const struct {
    const char* name;
    int how;
    bool gone;
  } cases[] = {
      {"open", kLeaveOpen, false},
      {"ended its sending side", SHUT_WR, false},
      {"shut both down", SHUT_RDWR, true},
      {"closed", kClose, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A request the peer sent before it went: still there to read afterwards.
    ASSERT_EQ(::send(pair[1], "req", 3, 0), 3);
    if (tc.how == kClose) {
      ::close(pair[1]);
    } else if (tc.how != kLeaveOpen) {
      ASSERT_EQ(::shutdown(pair[1], tc.how), 0);
    }
    // SHUT_WR only ends the peer's sending, and the peer can still read, so it has not hung up;
    // only shutting down both sides or closing counts.
    EXPECT_EQ(PeerHungUp(pair[0]), tc.gone);
    char buf[4] = {};
    // MSG_DONTWAIT makes a missing request fail at once instead of blocking. The data stays
    // readable even after the peer closed.
    EXPECT_EQ(::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(buf, 3), "req");
    ::close(pair[0]);
    if (tc.how != kClose) ::close(pair[1]);
  }
}

TEST(PosixUnixSockets, DialOfAFullBacklogEndsAtItsLimit) {
  TempDir dir;
  auto listener = ListenUnix(dir.Path("s"));
  ASSERT_TRUE(listener);
  // A backlog of 0 makes the pending queue fill after a few connections.
  ASSERT_EQ(::listen(*listener, 0), 0);
  std::vector<int> pending;
  for (int i = 0; i < 64; ++i) {
    // With a zero timeout, a dial the full queue cannot take ends at once with ETIMEDOUT, and the
    // loop stops at the first one.
    auto fd = DialUnix(dir.Path("s"), 0ms);
    if (!fd) {
      EXPECT_EQ(fd.error().err, ETIMEDOUT);
      break;
    }
    pending.push_back(*fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto late = DialUnix(dir.Path("s"), 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().err, ETIMEDOUT);
  // The dial gives up only after its whole timeout, not early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  for (int fd : pending) ::close(fd);
  ::close(*listener);
}

TEST(PosixUnixSockets, AcceptLoopServesBacksOffAndEndsWhenTold) {
  TempDir dir;
  auto listener = ListenUnix(dir.Path("s"));
  ASSERT_TRUE(listener);
  std::vector<int> served;
  std::atomic<size_t> servedCount{0};
  std::vector<int> errors;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::thread loop([&] {
    AcceptLoop(
        *listener,
        [&](int fd) {
          served.push_back(fd);
          ++servedCount;
        },
        [&](int err) {
          errors.push_back(err);
          at.push_back(std::chrono::steady_clock::now());
          // Returning false on the third error ends AcceptLoop, so join() below returns.
          return errors.size() < 3;
        });
  });
  auto a = DialUnix(dir.Path("s"));
  auto b = DialUnix(dir.Path("s"));
  ASSERT_TRUE(a && b);
  // Both accepted before the listener goes: shutting it down fails every later accept.
  for (int i = 0; i < 500 && servedCount < 2; ++i) std::this_thread::sleep_for(10ms);
  ::shutdown(*listener, SHUT_RDWR);
  loop.join();
  EXPECT_EQ(served.size(), 2u);
  for (int fd : served) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(errors.size(), 3u);
  // The first accept on the shut-down listener fails with EINVAL. The gaps that follow, at least 5
  // ms and then at least 10 ms, show that the loop waits longer after each further error.
  EXPECT_EQ(errors[0], EINVAL);
  EXPECT_GE(at[1] - at[0], 5ms);
  EXPECT_GE(at[2] - at[1], 10ms);
  for (int fd : served) ::close(fd);
  ::close(*a);
  ::close(*b);
  ::close(*listener);
}

// Runs the child with its stdout on a pipe and returns what it printed plus "[ok]" or the status
// text. A failure to start comes back as "op file: text".
std::string runToText(SpawnOptions o) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe";
  // The parent closes its copy of the write end right after Spawn, so the read loop sees end of
  // file once the child exits.
  o.stdoutFd = p[1];
  auto pid = Spawn(o);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return std::string(pid.error().op) + " " + pid.error().file + ": " + ErrnoText(pid.error().err);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  auto status = WaitFor(*pid);
  if (!status) return "wait";
  return out + "[" + (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? "ok" : WaitStatusText(*status)) + "]";
}

TEST(PosixSpawn, ChildrenGetTheirSetUpAndStatusTexts) {
  // The shell is its group's leader exactly when its process group id equals its own pid.
  static constexpr const char* kGroupProbe =
      "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo leader || echo member";
  // Builds a SpawnOptions from argv, then lets the given lambda set the rest, so that each table
  // row stays one expression.
  auto with = [](std::vector<std::string> argv, auto set) {
    SpawnOptions o(std::move(argv));
    set(o);
    return o;
  };
  const auto plain = [](SpawnOptions&) {};
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string want;
  } cases[] = {
      {"exit status", with({"sh", "-c", "exit 3"}, plain), "[exit status 3]"},
      {"signal", with({"sh", "-c", "kill -9 $$"}, plain), "[signal: killed]"},
      {"environment", with({"/bin/sh", "-c", "echo \"$A\""}, [](SpawnOptions& o) { o.env = {{"A=b c"}}; }),
       "b c\n[ok]"},
      {"not on PATH", with({"no-such-program-here"}, plain),
       "fork/exec no-such-program-here: no such file or directory"},
      {"not searched", with({"sh"}, [](SpawnOptions& o) { o.searchPath = false; }),
       "fork/exec sh: no such file or directory"},
      {"other file", with({"named-otherwise", "-c", "echo $0"}, [](SpawnOptions& o) { o.file = "/bin/sh"; }),
       "named-otherwise\n[ok]"},
      {"no signal blocked", with({"grep", "^SigBlk", "/proc/self/status"}, plain), "SigBlk:\t0000000000000000\n[ok]"},
      {"stdin from /dev/null", with({"wc", "-c"}, [](SpawnOptions& o) { o.stdinFd = kDevNull; }), "0\n[ok]"},
      // Field 5 of the stat line is the process group.
      {"the parent's group", with({"sh", "-c", kGroupProbe}, plain), "member\n[ok]"},
      {"a group of its own", with({"sh", "-c", kGroupProbe}, [](SpawnOptions& o) { o.newProcessGroup = true; }),
       "leader\n[ok]"},
  };
  // The parent's ignored SIGPIPE and a blocked SIGUSR1 must not reach the child.
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked in the parent; the "no signal blocked" case expects the child's SigBlk to
  // be all zeros regardless.
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runToText(c.options), c.want);
  }
  // SIGPIPE ignored here stays ignored in a child unless it is set back.
  for (const bool reset : {false, true}) {
    SpawnOptions o({"grep", "^SigIgn", "/proc/self/status"});
    if (reset) o.defaultSignals = {SIGPIPE};
    const std::string line = runToText(o);
    ASSERT_TRUE(line.starts_with("SigIgn:\t")) << line;
    // "SigIgn:\t" is 8 characters, followed by 16 hex digits of mask. SIGPIPE is signal 13, so it
    // is bit 12.
    const uint64_t ignored = std::stoull(line.substr(8, 16), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, reset ? 0u : 1u) << line;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGPIPE, old);

  // Descriptors from 3 on stay behind with closeFrom3, even those without close-on-exec.
  const int open = ::open("/dev/null", O_RDONLY);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(open) + " && echo open || echo closed";
  EXPECT_EQ(runToText(SpawnOptions({"sh", "-c", probe})), "open\n[ok]");
  EXPECT_EQ(runToText(with({"sh", "-c", probe}, [](SpawnOptions& o) { o.closeFrom3 = true; })), "closed\n[ok]");
  ::close(open);
  EXPECT_EQ(NotFoundInPath("x y").Message(), "exec: \"x y\": executable file not found in $PATH");
  // A status that is neither an exit nor a signal death is printed raw in decimal: 0x137f is 4991.
  EXPECT_EQ(WaitStatusText(0x137f), "wait status 4991");  // a stopped child
}

}  // namespace
}  // namespace zelvo::posix
