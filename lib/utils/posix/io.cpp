/*
 * Shared helpers for whole writes, whole reads and errno texts. The writers loop until every byte
 * is taken or a real error comes back, retrying on EINTR and resuming after short writes. ReadAll
 * adds 8 KiB chunks until end of file or until the byte limit would be passed. Fd owns one
 * descriptor and closes it when it is destroyed or assigned over. SendAll falls back to WriteAll
 * for descriptors that are not sockets.
 */
#include "lib/utils/posix/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::posix {

std::string ErrnoText(int err) {
  std::string text = StrError(err);
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, ErrnoText(err)));
}

int SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The descriptor is not a socket, so the rest of the bytes go to WriteAll, which runs its own
    // loop; SendAll never comes back to this loop.
    if (n < 0 && errno == ENOTSOCK) return WriteAll(fd, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

SysResult<std::string> ReadWholeFile(const std::string& path, int openFlags) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags));
  if (!fd.Valid()) return std::unexpected(SysFailure{"open", path, errno});
  return ReadAll(fd.Get(), path);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SysResult<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysFailure{"read", path, errno});
    if (n == 0) return text;
    // Written as a subtraction so that the default limit of SIZE_MAX cannot overflow; text.size()
    // never passes limit, so it never wraps. With limit 19999 and a 20000-byte file: 8192 + 8192 =
    // 16384, then 3616 > 3615 gives EFBIG.
    if (static_cast<size_t>(n) > limit - text.size()) return std::unexpected(SysFailure{"read", path, EFBIG});
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace zelvo::posix
