#pragma once
// Whole reads and writes and errno texts that the Unix programs share.
// Callers compose their own messages around what these return, so each
// program's texts stay its own.
//
// No state; every function may run on any thread.

#include <sys/types.h>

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
// The rest of the open file, at most `limit` bytes: more fails with EFBIG.
// Failures: "read" with `path`.
SysResult<std::string> ReadAll(int fd, const std::string& path, size_t limit = static_cast<size_t>(-1));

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

}  // namespace zelvo::posix
