#include "zelvo-agent-unix/aws-credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/mutex.h"
#include "lib/base/task.h"
#include "lib/utils/posix/files.h"
#include "lib/utils/posix/io.h"
#include "zelvo-agent-unix/aws-editor/aws-editor.h"

namespace zelvo::daemon {

namespace {

using model::role::AWSTokenResponse;
using Clock = std::chrono::system_clock;

constexpr std::chrono::minutes kRefreshAhead{2};
constexpr std::chrono::seconds kMinimumWait{10};

// The file's path, which start-up sets.
std::string& awsPath() {
  static std::string path;
  return path;
}

// Bumped by every role change and every stop; see the header.
std::atomic<uint64_t> generation{0};

// How long the end of the process waits for an edit of the file in progress.
constexpr std::chrono::seconds kExitWait{5};

Mutex& fileMutex() {
  static Mutex m;
  return m;
}

// The rewrite's temporary file of new secrets while it exists, so that the
// end of the process can remove it when the rewrite hangs past the wait.
posix::TempFileSlot& rewriteInProgress() {
  static posix::TempFileSlot slot;
  return slot;
}

// The one refresh timer. Setting or stopping it changes `id`, which ends the
// task waiting on the previous setting.
struct Timer {
  Mutex mu;
  CondVar cv;
  uint64_t id GUARDED_BY(mu) = 0;
};
Timer& timer() {
  static Timer t;
  return t;
}

// The new file's mode: the owner's, and the group's to read when the old
// file let it. The old mode need not be the user's choice for secrets: one of
// the user's readable files, renamed into place by someone who may rename the
// entries of its folder, would give the secrets to everyone.
mode_t secretMode(mode_t old) { return 0600 | (old & 0040); }

// Replaces the file by `text` through a temporary file in its folder: a
// reader, or a crash, sees either the old file or the new one whole. The one
// place where a temporary file of new secrets exists.
Status replaceFile(const posix::FolderEntry& entry, const std::string& path, const std::string& text,
                   const struct stat& st) {
  const posix::Replacement how{entry.name + ".zelvo-", secretMode(st.st_mode), st.st_gid, &rewriteInProgress()};
  auto replaced = posix::ReplaceEntry(entry, path, text, how);
  if (!replaced) return Fail(posix::OsError(replaced.error()));
  if (replaced->groupLost != 0) {
    // Its members would otherwise read the secrets under the group the new file got.
    diag::Printf("AWS credentials file %s: cannot keep its group %d: %s; the new file is for its owner only", path,
                 st.st_gid, posix::ErrnoText(replaced->groupLost));
  }
  return {};
}

// The server's text goes into lines of the file: none of it may add lines.
Status checkServerText(std::string_view roleName, const AWSTokenResponse& creds) {
  if (auto st = model::role::CheckAWSRoleName(roleName); !st) return st;
  return model::role::CheckAWSTokenValues(creds);
}

Error refusing(std::string_view path, std::string_view why) {
  return Error(Format("refusing AWS credentials file %s: %s", path, why));
}

// The file to edit, reached through links of the user or root only, and its
// text: a regular file that the user owns, so its secrets go nowhere else.
struct Target {
  posix::FolderEntry entry;
  struct stat st {};
  std::string text;
};
Result<Target> readTarget(const std::string& path) {
  auto entry = posix::WalkToEntry(path);
  if (!entry && !entry.error().foreignLink.empty()) {
    return Fail(refusing(path, Format("symbolic link %s belongs to another user", entry.error().foreignLink)));
  }
  if (!entry) return Fail(posix::OsError(entry.error().sys));
  Target target{std::move(*entry), {}, {}};
  auto fd = posix::OpenEntry(target.entry);
  if (!fd) return Fail(posix::OsError("open", path, fd.error()));
  if (::fstat(fd->Get(), &target.st) != 0) return Fail(posix::OsError("stat", path, errno));
  if (!S_ISREG(target.st.st_mode)) return Fail(refusing(path, "not a regular file"));
  if (target.st.st_uid != ::geteuid()) return Fail(refusing(path, "owned by another user"));
  auto text = posix::ReadAll(fd->Get(), path);
  if (!text) return Fail(posix::OsError(text.error()));
  target.text = std::move(*text);
  return target;
}

// The block's view of fetched credentials, which outlive it.
CredentialBlock blockOf(const AWSTokenResponse& c) {
  return {c.AccessKeyID, c.SecretAccessKey, c.SessionToken, c.Expires.TimePoint()};
}

// One edit of the file under the file lock; `creds`, when given, passed
// checkServerText. With `gen`, the edit is made only while no role change or
// stop came after the fetch started. The file is read and replaced in the
// one folder that the walk reached.
Status modifyLocked(const std::string& path, std::string_view roleName, const AWSTokenResponse* creds,
                    std::optional<uint64_t> gen) {
  MutexLock lock(fileMutex());
  if (gen && *gen != generation.load()) return Fail(Format("AWS role changed while fetching credentials"));
  auto target = readTarget(path);
  if (!target) return Fail(target.error());
  const CredentialBlock block = creds ? blockOf(*creds) : CredentialBlock{};
  const std::string out = editCredentialText(target->text, roleName, creds ? &block : nullptr);
  return replaceFile(target->entry, path, out, target->st);
}

// The waiting part of the chain: returns true when the timer set as `id` fired.
bool waitForTimer(uint64_t id, std::chrono::milliseconds delay) {
  Timer& t = timer();
  MutexLock lock(t.mu);
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (t.id == id && t.cv.WaitUntil(t.mu, deadline)) {
  }
  return t.id == id;
}

// What ends a chain whose fetch or write failed: the role is dropped and its
// block cleared, as the user would see after selecting no role.
void dropRole(const agent::AgentPtr& agent, const std::string& path) {
  (void)agent->SelectAWSRole("");
  stopCredentialsTimer();
  (void)modifyAWSConfigFile(path, "", nullptr);
}

struct NextRefresh {
  uint64_t timer_id;
  std::chrono::milliseconds delay;
};

// One fetch and write of the chain; when the chain goes on, the timer it set.
std::optional<NextRefresh> fetchOnce(const agent::AgentPtr& agent, const std::string& path, const agent::Role& role,
                                     uint64_t gen, const RestClientSource& restClient) {
  const agent::RestClientPtr rest = restClient();
  Result<AWSTokenResponse> creds =
      rest ? rest->GetAWSTemporaryToken(role.ID) : Result<AWSTokenResponse>(Fail("No agent"));
  Status written;
  if (!creds) {
    diag::Printf("Failed to fetch temporary AWS token: %s", creds.error().Message());
    written = Fail(creds.error());
  } else if (auto refused = checkServerText(role.Name, *creds); !refused) {
    // Refused credentials end the chain as a failed fetch does.
    diag::Printf("Failed to fetch temporary AWS token: %s", refused.error().Message());
    written = Fail(refused.error());
  } else {
    written = modifyLocked(path, role.Name, &*creds, gen);
  }
  if (gen != generation.load()) return std::nullopt;  // a newer change owns the file and the timer now
  if (!written) {
    dropRole(agent, path);
    return std::nullopt;
  }
  NextRefresh next{0, refreshDelay(creds->Expires.TimePoint(), Clock::now())};
  Timer& t = timer();
  MutexLock lock(t.mu);
  if (gen != generation.load()) return std::nullopt;
  next.timer_id = ++t.id;
  t.cv.NotifyAll();
  return next;
}

// The chain of one role selection, on its own task: fetch, wait for the
// refresh time, fetch again for the role selected then, until a role change
// or a stop.
void fetchTask(agent::AgentPtr agent, std::string path, agent::RolePtr role, uint64_t gen,
               const RestClientSource& restClient) {
  for (;;) {
    const std::optional<NextRefresh> next = fetchOnce(agent, path, *role, gen, restClient);
    if (!next || !waitForTimer(next->timer_id, next->delay)) return;
    role = agent->GetSelectedAWSRole();
    if (!role) return;
    gen = ++generation;
  }
}

}  // namespace

std::chrono::milliseconds refreshDelay(Clock::time_point expires, Clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expires - now - kRefreshAhead);
  return std::max<std::chrono::milliseconds>(left, kMinimumWait);
}

void SetAWSCredentialsPath(std::string path) { awsPath() = std::move(path); }
const std::string& AWSCredentialsPath() { return awsPath(); }

Status fetchAWSTemporaryToken(const agent::AgentPtr& agent, const std::string& path, RestClientSource restClient) {
  agent::RolePtr role = agent->GetSelectedAWSRole();
  if (!role) return {};
  const uint64_t gen = ++generation;
  if (StartTask("AWS credentials task", [agent, path, role = std::move(role), gen, restClient = std::move(restClient)] {
        fetchTask(agent, path, role, gen, restClient);
      })) {
    return {};
  }
  // No chain runs for this role: it ends as a failed fetch ends one.
  dropRole(agent, path);
  return Fail("Failed to start fetching AWS credentials");
}

void lockCredentialsFileForExit() {
  // Never released: the process ends holding it, so no edit starts after this.
  (void)fileMutex().TryLockFor(kExitWait);
  // An edit that outlasted the wait (a write or sync that hangs) would leave
  // its temporary file behind.
  rewriteInProgress().RemoveForExit();
}

void stopCredentialsTimer() {
  Timer& t = timer();
  MutexLock lock(t.mu);
  ++generation;
  ++t.id;
  t.cv.NotifyAll();
}

Status modifyAWSConfigFile(const std::string& path, std::string_view roleName, const AWSTokenResponse* creds) {
  if (creds) {
    if (auto st = checkServerText(roleName, *creds); !st) return st;
  }
  return modifyLocked(path, roleName, creds, std::nullopt);
}

}  // namespace zelvo::daemon
