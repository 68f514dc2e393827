#pragma once
// Whole reads and writes, errno texts and the atomic file replace that the
// Unix programs share. Callers compose their own messages around what these
// return, so each program's texts stay its own.
//
// No state but what a caller hands in; every function may run on any thread.

#include <limits.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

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

// What ReplaceFile gives the new file.
struct Replacement {
  std::string tempPattern;  // the temporary file's path, ending in "XXXXXX", in the target's directory
  mode_t mode = 0600;
  // The owner to hand the new file to when it is not the writer (only a
  // privileged writer can; a failure to is no error).
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Where the temporary file is recorded while it exists; none when no one
  // needs to find it.
  TempFileSlot* inProgress = nullptr;
};

// Replaces `path` by `text` so that a reader, or a crash, sees either the old
// file or the new one whole: a close-on-exec temporary file given the mode
// and owner, written, synced, renamed over `path`, then the directory synced.
// On failure the temporary file is gone and `path` untouched; the failure
// names the temporary file ("open", "chmod", "write", "sync", "close",
// "rename"). With a slot that the end of the process has taken, nothing is
// made: "open" with ECANCELED.
SysResult<void> ReplaceFile(const std::string& path, std::string_view text, Replacement how);

}  // namespace zelvo::posix
