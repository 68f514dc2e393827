#include "lib/utils/posix/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace zelvo::posix {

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

namespace {

constexpr std::string_view kTempChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kTempRandom = 6;

// `prefix` and random characters: a name for a temporary file.
std::expected<std::string, int> temporaryName(const std::string& prefix) {
  unsigned char random[kTempRandom];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(errno);
  std::string name = prefix;
  for (unsigned char r : random) name.push_back(kTempChars[r % kTempChars.size()]);
  return name;
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kTempRandom && name.starts_with(prefix) &&
         name.substr(prefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

// Removes `name` when it is a file that a replacement of the caller's left
// behind: a regular file of the caller's that no writer holds locked any more.
void removeIfLeftover(int folder, const char* name) {
  const Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {}, now {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer is alive
  // The name may have been given to another file since it was opened.
  if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    return;
  }
  ::unlinkat(folder, name, 0);
}

// A process killed during a replacement (SIGKILL, a crash) runs no exit path
// and may leave its named temporary file, holding new text that may be
// secret: the next replacement in the folder removes it.
void removeLeftovers(int folder, const std::string& prefix) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    if (isTemporaryName(e->d_name, prefix)) found.emplace_back(e->d_name);
  }
  for (const std::string& name : found) removeIfLeftover(fd, name.c_str());
  ::closedir(dir);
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

  // Before the file gets its name; false (with errno set) when it must not.
  // Once claimed, the claim stands for a second way of making the file.
  bool Claim(int folder) {
    if (!slot_ || dirfd_ >= 0) return true;
    if (!slot_->Claim()) {
      slot_ = nullptr;
      errno = ECANCELED;
      return false;
    }
    dirfd_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    return dirfd_ >= 0;
  }
  // Once the file has its name; false when the process is ending.
  bool Hold(const std::string& name) { return !slot_ || slot_->Hold(dirfd_, name); }

 private:
  TempFileSlot* slot_;
  int dirfd_ = -1;
};

// The new file, written and synced under a temporary name in the folder.
// `lock` keeps it locked until the replacement is over, so that no other
// replacement takes it for a leftover.
struct Staged {
  std::string name;
  Fd lock;
  Replaced done;
};

// Locks the temporary file `fd` for the rest of the replacement.
Fd lockTemporary(int fd) {
  (void)::flock(fd, LOCK_EX);
  return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));  // the lock lasts while one descriptor of the file is open
}

// Names the unnamed file `fd` in the folder.
std::expected<std::string, int> linkUnnamed(int fd, int folder, const std::string& prefix) {
  const std::string byPath = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; attempt++) {
    auto name = temporaryName(prefix);
    if (!name) return std::unexpected(name.error());
    // Linking a descriptor itself takes a privilege; /proc names it for everyone else.
    if (::linkat(fd, "", folder, name->c_str(), AT_EMPTY_PATH) == 0 ||
        ::linkat(AT_FDCWD, byPath.c_str(), folder, name->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The new file written while it has no name, and named only once synced, so
// that a process killed meanwhile leaves nothing behind. A failure without
// `op`: the file system or the kernel cannot make or name such a file.
SysResult<Staged> stageUnnamed(int folder, const std::string& path, std::string_view text, const Replacement& how,
                               Recorded& recorded) {
  Fd fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.Valid()) return std::unexpected(SysFailure{{}, path, errno});
  Staged staged{{}, lockTemporary(fd.Get()), {}};
  auto filled = fill(fd.Get(), path, text, how);
  if (!filled) return std::unexpected(filled.error());
  staged.done = *filled;
  if (!recorded.Claim(folder)) return std::unexpected(SysFailure{"open", path, errno});
  auto linked = linkUnnamed(fd.Get(), folder, how.tempPrefix);
  if (!linked) return std::unexpected(SysFailure{{}, path, linked.error()});
  staged.name = std::move(*linked);
  int err = recorded.Hold(staged.name) ? 0 : ECANCELED;
  const std::string_view op = err != 0 ? "open" : "close";
  if (::close(fd.Release()) != 0 && err == 0) err = errno;
  if (err == 0) return staged;
  ::unlinkat(folder, staged.name.c_str(), 0);
  return std::unexpected(SysFailure{op, path, err});
}

// The new file made under its temporary name from the start, where no
// unnamed file can be made.
SysResult<Staged> stageNamed(int folder, const std::string& path, std::string_view text, const Replacement& how,
                             Recorded& recorded) {
  if (!recorded.Claim(folder)) return std::unexpected(SysFailure{"open", path, errno});
  for (int attempt = 0; attempt < 100; attempt++) {
    auto name = temporaryName(how.tempPrefix);
    if (!name) return std::unexpected(SysFailure{"open", path, name.error()});
    Fd fd(::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno == EEXIST) continue;
    if (!fd.Valid()) return std::unexpected(SysFailure{"open", path, errno});
    Staged staged{std::move(*name), lockTemporary(fd.Get()), {}};
    SysResult<Replaced> filled = recorded.Hold(staged.name) ? fill(fd.Get(), path, text, how)
                                                            : std::unexpected(SysFailure{"open", path, ECANCELED});
    const int closed = ::close(fd.Release());
    if (filled && closed != 0) filled = std::unexpected(SysFailure{"close", path, errno});
    if (filled) {
      staged.done = *filled;
      return staged;
    }
    ::unlinkat(folder, staged.name.c_str(), 0);
    return std::unexpected(filled.error());
  }
  return std::unexpected(SysFailure{"open", path, EEXIST});
}

}  // namespace

SysResult<Replaced> ReplaceEntry(const FolderEntry& entry, const std::string& path, std::string_view text,
                                 const Replacement& how) {
  const int folder = entry.folder.Get();
  removeLeftovers(folder, how.tempPrefix);
  Recorded recorded(how.inProgress);
  SysResult<Staged> staged = stageUnnamed(folder, path, text, how, recorded);
  if (!staged && staged.error().op.empty()) staged = stageNamed(folder, path, text, how, recorded);
  if (!staged) return std::unexpected(staged.error());
  if (::renameat(folder, staged->name.c_str(), folder, entry.name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder, staged->name.c_str(), 0);
    return std::unexpected(SysFailure{"rename", path, err});
  }
  // The rename itself reaches the disk with the folder.
  if (const Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); readable.Valid()) {
    ::fsync(readable.Get());
  }
  return staged->done;
}

}  // namespace zelvo::posix
