#include "lib/utils/posix/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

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

bool TempFileSlot::Claim() {
  int expected = kFree;
  return state_.compare_exchange_strong(expected, kCreating);
}

bool TempFileSlot::Hold(int dirfd, std::string_view name) {
  dirfd_ = dirfd;
  const size_t n = std::min(name.size(), sizeof name_ - 1);
  std::memcpy(name_, name.data(), n);
  name_[n] = '\0';
  int expected = kCreating;
  return state_.compare_exchange_strong(expected, kHeld);
}

bool TempFileSlot::Release() {
  int expected = state_.load();
  while (expected != kEnded && !state_.compare_exchange_weak(expected, kFree)) {
  }
  return expected != kEnded;
}

void TempFileSlot::RemoveForExit() {
  // Making the file is one open; a storage that hangs it gets a second at most.
  for (int i = 0; i < 100 && state_.load() == kCreating; i++) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (state_.exchange(kEnded) == kHeld) ::unlinkat(dirfd_, name_, 0);
}

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectoryOf(const std::string& path) {
  const std::string dir = folderOf(path);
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

namespace {

// The temporary file's record in a slot, for the span of one replacement.
class Recorded {
 public:
  explicit Recorded(TempFileSlot* slot) : slot_(slot) {}
  ~Recorded() {
    if (slot_ && slot_->Release() && dirfd_ >= 0) ::close(dirfd_);
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

  // Before the file is made: the folder it goes in, kept open.
  SysResult<void> Claim(const std::string& tmp) {
    if (!slot_) return {};
    if (!slot_->Claim()) {
      slot_ = nullptr;
      return std::unexpected(SysFailure{"open", tmp, ECANCELED});
    }
    dirfd_ = ::open(folderOf(tmp).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd_ < 0) return std::unexpected(SysFailure{"open", tmp, errno});
    return {};
  }
  // Once the file is there; false when the process is ending.
  bool Hold(const std::string& tmp) {
    const size_t slash = tmp.rfind('/');
    return !slot_ || slot_->Hold(dirfd_, slash == std::string::npos ? tmp : std::string_view(tmp).substr(slash + 1));
  }

 private:
  TempFileSlot* slot_;
  int dirfd_ = -1;
};

}  // namespace

SysResult<void> ReplaceFile(const std::string& path, std::string_view text, Replacement how) {
  std::string tmp = std::move(how.tempPattern);
  Recorded recorded(how.inProgress);
  if (auto claimed = recorded.Claim(tmp); !claimed) return claimed;
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysFailure{"open", tmp, errno});
  SysResult<void> filled;
  if (!recorded.Hold(tmp)) filled = std::unexpected(SysFailure{"open", tmp, ECANCELED});
  if (filled) filled = fill(fd, tmp, text, how);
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
