#include "lib/utils/posix/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "lib/base/format.h"

namespace zelvo::posix {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, ErrnoText(err)));
}

int SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
  if (fd < 0) return std::unexpected(SysFailure{"open", path, errno});
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(SysFailure{"read", path, err});
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Fills the open temporary file; the failed step, if any.
SysResult<void> fill(int fd, const std::string& tmp, std::string_view text, const Replacement& how) {
  if (::fchmod(fd, how.mode) != 0) return std::unexpected(SysFailure{"chmod", tmp, errno});
  const bool giveAway = (how.uid != static_cast<uid_t>(-1) && how.uid != ::geteuid()) ||
                        (how.gid != static_cast<gid_t>(-1) && how.gid != ::getegid());
  if (giveAway) (void)!::fchown(fd, how.uid, how.gid);
  if (const int err = WriteAll(fd, text); err != 0) return std::unexpected(SysFailure{"write", tmp, err});
  if (::fsync(fd) != 0) return std::unexpected(SysFailure{"sync", tmp, errno});
  return {};
}

}  // namespace

SysResult<void> ReplaceFile(const std::string& path, std::string_view text, Replacement how) {
  std::string tmp = std::move(how.tempPattern);
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysFailure{"open", tmp, errno});
  auto filled = fill(fd, tmp, text, how);
  const int closed = ::close(fd);
  if (filled && closed != 0) filled = std::unexpected(SysFailure{"close", tmp, errno});
  if (filled && ::rename(tmp.c_str(), path.c_str()) != 0) filled = std::unexpected(SysFailure{"rename", tmp, errno});
  if (!filled) {
    ::unlink(tmp.c_str());
    return filled;
  }
  // The rename itself reaches the disk with the directory.
  syncDirectoryOf(path);
  return {};
}

}  // namespace zelvo::posix
