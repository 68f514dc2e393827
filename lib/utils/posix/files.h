#pragma once
// Files that no other user can redirect: the walk to a file by folder
// descriptors, and the atomic replace of its text. Callers compose their own
// messages around what these return, as with io.h.
//
// No state outside a TempFileSlot, whose comment gives its rules; every
// function may run on any thread.

#include <limits.h>
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "lib/utils/posix/io.h"

namespace zelvo::posix {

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
