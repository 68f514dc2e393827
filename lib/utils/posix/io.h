#pragma once
// Whole reads and writes, errno texts, the walk to a file that no other
// user can redirect and the atomic file replace that the Unix programs share. Callers compose their own messages around
// what these return, so each program's texts stay its own.
//
// No state; every function may run on any thread.

#include <limits.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace zelvo::posix {

// A system call that failed: its name as Go's errors write it ("open",
// "write", ...), the file it acted on and errno.
struct SysFailure {
  std::string_view op;
  std::string file;
  int err = 0;
};
template <typename T>
using SysResult = std::expected<T, SysFailure>;

// strerror's text with its first letter in lower case, as Go prints errno
// values: "no such file or directory".
std::string ErrnoText(int err);

// "op path: text", Go's form of a failed file operation.
Error OsError(std::string_view op, std::string_view path, int err);
inline Error OsError(const SysFailure& f) { return OsError(f.op, f.file, f.err); }

// Writes all of `bytes` to a socket through interruptions and short writes,
// never raising SIGPIPE: 0, or the errno of the failure (EPIPE when the
// socket took nothing). A descriptor that is not a socket is written with
// write(2).
int SendAll(int fd, std::string_view bytes);
// The same with write(2), for files, pipes and terminals.
int WriteAll(int fd, std::string_view bytes);

// The whole file, opened with `openFlags` besides O_RDONLY | O_CLOEXEC.
// Failures: "open" or "read" with `path`.
SysResult<std::string> ReadWholeFile(const std::string& path, int openFlags = 0);

// An owned descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The folder that holds the last name of a path, and that name. Reached by
// descriptors from the path's start: each folder opened relative to the one
// before without following a link, and a link (a folder's or the last name's)
// followed only when the caller or root owns it, resolved the same way. So
// another user who may rename entries of a folder on the way cannot send the
// rest of the path elsewhere between the walk and the use: every later step
// acts on `folder` and `name` with the *at calls, never on the path text.
struct FolderEntry {
  Fd folder;         // an O_PATH descriptor: for the *at calls only
  std::string name;  // need not exist; when it exists it is no link (a link found there was followed)
};

struct WalkFailure {
  SysFailure sys;  // the failed call; the file is the path given, or for "mkdir" the folder it made
  // When not empty the walk stopped at this link, which another user owns
  // (the path up to it as the walk spelled it); `sys` is then not set.
  std::string foreignLink;
};

struct WalkOptions {
  bool makeFolders = false;  // make the missing folders on the way, with `folderMode` before the umask
  mode_t folderMode = 0755;
};

// At most this many links are followed in one walk, as the kernel allows.
inline constexpr int kMaxLinks = 40;

// Walks `path` (relative ones from the working directory) to its last name.
// A path that ends in "/", "." or ".." names no entry: EISDIR.
std::expected<FolderEntry, WalkFailure> WalkToEntry(const std::string& path, const WalkOptions& options = {});

// Opens the entry for reading without following a link or waiting on a
// FIFO, close-on-exec: the descriptor, or the errno of the failure.
std::expected<Fd, int> OpenEntry(const FolderEntry& entry);

// The rest of the open file, at most `limit` bytes: more fails with EFBIG.
// Failures: "read" with `path`.
SysResult<std::string> ReadAll(int fd, const std::string& path, size_t limit = static_cast<size_t>(-1));

// Where a replacement's temporary file can be found while it exists: its
// folder (a descriptor) and its name. The file holds the new text, which may
// be secret, so the end of the process removes one whose replacement it could
// not wait for. One replacement at a time uses a slot.
//
// Thread-safety: the writer's calls come from one thread at a time;
// RemoveForExit may come from any other thread, or a signal handler, at any
// moment, and never waits for a lock.
class TempFileSlot {
 public:
  constexpr TempFileSlot() = default;
  TempFileSlot(const TempFileSlot&) = delete;
  TempFileSlot& operator=(const TempFileSlot&) = delete;

  // Before the writer creates its file; false once the process is ending.
  bool Claim();
  // Right after the file `name` was made in the folder `dirfd`, which stays
  // open while held. False when the process began ending meanwhile: the
  // writer then removes the file itself.
  bool Hold(int dirfd, std::string_view name);
  // Once the file is renamed or removed (or was never made after Claim): the
  // slot is free again, and the caller closes the folder. False when the
  // process is ending: the folder then stays open for RemoveForExit.
  bool Release();
  // For the end of the process: removes the file held, relative to its
  // folder, and refuses every later Claim. A file being made gets a moment to
  // be held first. Async-signal-safe.
  void RemoveForExit();

 private:
  enum State : int { kFree, kCreating, kHeld, kEnded };
  std::atomic<int> state_{kFree};
  int dirfd_ = -1;
  char name_[NAME_MAX + 1] = {};
};

// What ReplaceEntry gives the new file.
struct Replacement {
  std::string tempPrefix;  // the temporary file's name in the folder: this and 6 random characters
  mode_t mode = 0600;
  // The group to keep; when the writer cannot give it to the new file (a
  // group it is not in), the new file gets no group or other bits instead.
  gid_t gid = static_cast<gid_t>(-1);
  // Where the temporary file is recorded while it exists, for an exit path
  // that must not leave a file of new secrets behind; none when no one needs
  // to find it.
  TempFileSlot* inProgress = nullptr;
};

struct Replaced {
  int groupLost = 0;  // the errno of giving the new file its group, 0 when it has it
};

// Replaces the entry by `text` so that a reader, or a crash, sees either the
// old file or the new one whole: a close-on-exec temporary file in the same
// folder given the group and the mode, written, synced, renamed over the
// entry, then the folder synced. Where the file system allows, the temporary
// file has no name until it is synced (O_TMPFILE), so a process killed while
// it writes leaves nothing; it is locked (flock) while it has one. The
// caller's files of the temporary pattern that no one holds locked, left by a
// replacement that was killed, are removed first. On failure the temporary
// file is gone and the entry untouched; the failure ("open", "chmod",
// "write", "sync", "close", "rename") names `path`, the caller's name for the
// entry. With a slot that the end of the process has taken, nothing is made:
// "open" with ECANCELED.
SysResult<Replaced> ReplaceEntry(const FolderEntry& entry, const std::string& path, std::string_view text,
                                 const Replacement& how);

}  // namespace zelvo::posix
