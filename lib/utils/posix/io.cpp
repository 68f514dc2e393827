#include "lib/utils/posix/io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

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

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The names of `path` that lead somewhere, front first ("" and "." dropped
// but for a final "." that names no entry).
void pushNames(std::deque<std::string>& names, std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const bool last = it == parts.rbegin();
    if ((it->empty() || *it == ".") && !(last && names.empty())) continue;
    names.push_front(*it);
  }
}

// The target of the link open as `link`.
std::expected<std::string, int> linkTarget(int link, const struct stat& st) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  return target;
}

// The walk's state: the folder reached so far and its name as the walk spelled it.
struct Walk {
  const std::string& path;
  const WalkOptions& options;
  std::deque<std::string> names;
  Fd folder;
  std::string spelled;
  int links = 0;

  std::unexpected<WalkFailure> fail(std::string_view op, int err) const {
    return std::unexpected(WalkFailure{SysFailure{op, path, err}, {}});
  }
  // Starts again from the root or the working directory.
  bool restart(bool absolute) {
    folder = Fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    spelled = absolute ? "/" : "";
    return folder.Valid();
  }
  // One step down into `name`; a link in the way becomes more names.
  std::expected<std::optional<FolderEntry>, WalkFailure> step(const std::string& name);
};

std::expected<std::optional<FolderEntry>, WalkFailure> Walk::step(const std::string& name) {
  const bool last = names.empty();
  if (last && (name.empty() || name == "." || name == "..")) return fail("open", EISDIR);
  Fd next(::openat(folder.Get(), name.c_str(), kPathFlags));
  if (!next.Valid() && errno == ENOENT && last) return FolderEntry{std::move(folder), name};
  if (!next.Valid() && errno == ENOENT && options.makeFolders && name != "..") {
    if (::mkdirat(folder.Get(), name.c_str(), options.folderMode) != 0 && errno != EEXIST) {
      return std::unexpected(WalkFailure{SysFailure{"mkdir", joined(spelled, name), errno}, {}});
    }
    next = Fd(::openat(folder.Get(), name.c_str(), kPathFlags));
  }
  if (!next.Valid()) return fail("open", errno);
  struct stat st {};
  if (::fstat(next.Get(), &st) != 0) return fail("stat", errno);
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(WalkFailure{{}, joined(spelled, name)});
    if (++links > kMaxLinks) return fail("open", ELOOP);
    auto target = linkTarget(next.Get(), st);
    if (!target) return fail("readlink", target.error());
    if (target->empty()) return fail("open", ENOENT);
    pushNames(names, *target);
    if ((*target)[0] == '/' && !restart(true)) return fail("open", errno);
    return std::nullopt;
  }
  if (last) return FolderEntry{std::move(folder), name};
  if (!S_ISDIR(st.st_mode)) {
    if (options.makeFolders)
      return std::unexpected(WalkFailure{SysFailure{"mkdir", joined(spelled, name), ENOTDIR}, {}});
    return fail("open", ENOTDIR);
  }
  folder = std::move(next);
  if (name == "..") {
    const size_t slash = spelled.find_last_of('/');
    spelled = slash == std::string::npos ? "" : slash == 0 ? "/" : spelled.substr(0, slash);
  } else {
    spelled = joined(spelled, name);
  }
  return std::nullopt;
}

}  // namespace

std::expected<FolderEntry, WalkFailure> WalkToEntry(const std::string& path, const WalkOptions& options) {
  Walk walk{path, options, {}, {}, {}, 0};
  if (path.empty()) return walk.fail("open", ENOENT);
  if (!walk.restart(path[0] == '/')) return walk.fail("open", errno);
  pushNames(walk.names, path);
  while (!walk.names.empty()) {
    const std::string name = std::move(walk.names.front());
    walk.names.pop_front();
    auto reached = walk.step(name);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return std::move(**reached);
  }
  return walk.fail("open", EISDIR);  // "/" alone
}

std::expected<Fd, int> OpenEntry(const FolderEntry& entry) {
  Fd fd(::openat(entry.folder.Get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(errno);
  return fd;
}

SysResult<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysFailure{"read", path, errno});
    if (n == 0) return text;
    if (static_cast<size_t>(n) > limit - text.size()) return std::unexpected(SysFailure{"read", path, EFBIG});
    text.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// A new file of the caller's alone in the folder: its descriptor and name.
std::expected<std::pair<Fd, std::string>, int> makeTemporary(int folder, const std::string& prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(errno);
    std::string name = prefix;
    for (unsigned char r : random) name.push_back(kChars[r % (sizeof kChars - 1)]);
    Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Valid()) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Gives the open temporary file its group, then its mode (without group and
// other bits when the group could not be given), then `text`.
SysResult<Replaced> fill(int fd, const std::string& path, std::string_view text, const Replacement& how) {
  Replaced done;
  struct stat st {};
  if (how.gid != static_cast<gid_t>(-1) && ::fstat(fd, &st) == 0 && st.st_gid != how.gid &&
      ::fchown(fd, static_cast<uid_t>(-1), how.gid) != 0) {
    done.groupLost = errno;
  }
  const mode_t mode = done.groupLost != 0 ? how.mode & ~mode_t{077} : how.mode;
  if (::fchmod(fd, mode) != 0) return std::unexpected(SysFailure{"chmod", path, errno});
  if (const int err = WriteAll(fd, text); err != 0) return std::unexpected(SysFailure{"write", path, err});
  if (::fsync(fd) != 0) return std::unexpected(SysFailure{"sync", path, errno});
  return done;
}

// The temporary file's record in a slot, for the span of one replacement.
// The slot gets a folder descriptor of its own, since the end of the process
// may still use it after the entry's is closed.
class Recorded {
 public:
  explicit Recorded(TempFileSlot* slot) : slot_(slot) {}
  ~Recorded() {
    if (slot_ && slot_->Release() && dirfd_ >= 0) ::close(dirfd_);
  }
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

  // Before the file is made; false (with errno set) when it must not be.
  bool Claim(int folder) {
    if (!slot_) return true;
    if (!slot_->Claim()) {
      slot_ = nullptr;
      errno = ECANCELED;
      return false;
    }
    dirfd_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    return dirfd_ >= 0;
  }
  // Once the file is there; false when the process is ending.
  bool Hold(const std::string& name) { return !slot_ || slot_->Hold(dirfd_, name); }

 private:
  TempFileSlot* slot_;
  int dirfd_ = -1;
};

}  // namespace

SysResult<Replaced> ReplaceEntry(const FolderEntry& entry, const std::string& path, std::string_view text,
                                 const Replacement& how) {
  const int folder = entry.folder.Get();
  Recorded recorded(how.inProgress);
  if (!recorded.Claim(folder)) return std::unexpected(SysFailure{"open", path, errno});
  auto made = makeTemporary(folder, how.tempPrefix);
  if (!made) return std::unexpected(SysFailure{"open", path, made.error()});
  auto& [fd, name] = *made;
  SysResult<Replaced> filled =
      recorded.Hold(name) ? fill(fd.Get(), path, text, how) : std::unexpected(SysFailure{"open", path, ECANCELED});
  const int closed = ::close(fd.Release());
  if (filled && closed != 0) filled = std::unexpected(SysFailure{"close", path, errno});
  if (filled && ::renameat(folder, name.c_str(), folder, entry.name.c_str()) != 0) {
    filled = std::unexpected(SysFailure{"rename", path, errno});
  }
  if (!filled) ::unlinkat(folder, name.c_str(), 0);
  if (!filled) return filled;
  // The rename itself reaches the disk with the folder.
  if (const Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); readable.Valid()) {
    ::fsync(readable.Get());
  }
  return filled;
}

}  // namespace zelvo::posix
