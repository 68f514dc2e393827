#pragma once
// Whole reads and writes, errno texts and the atomic file replace that the
// Unix programs share. Callers compose their own messages around what these
// return, so each program's texts stay its own.
//
// No state; every function may run on any thread.

#include <sys/types.h>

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

// What ReplaceFile gives the new file.
struct Replacement {
  std::string tempPattern;  // the temporary file's path, ending in "XXXXXX", in the target's directory
  mode_t mode = 0600;
  // The owner to hand the new file to when it is not the writer (only a
  // privileged writer can; a failure to is no error).
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Replaces `path` by `text` so that a reader, or a crash, sees either the old
// file or the new one whole: a close-on-exec temporary file given the mode
// and owner, written, synced, renamed over `path`, then the directory synced.
// On failure the temporary file is gone and `path` untouched; the failure
// names the temporary file ("open", "chmod", "write", "sync", "close",
// "rename").
SysResult<void> ReplaceFile(const std::string& path, std::string_view text, Replacement how);

}  // namespace zelvo::posix
