/*
 * Looks up the process's real user ID in the user database with getpwuid_r into a 16 KiB buffer.
 * It fills in the name and the home directory, or the error text when no entry is found.
 */
#include "zelvo-agent-util/current-user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/base/format.h"

namespace zelvo::util {

CurrentUser LookUpCurrentUser() {
  CurrentUser user;
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    user.error = Format("user: unknown userid %d", uid);
    return user;
  }
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir ? pw.pw_dir : "";
  return user;
}

}  // namespace zelvo::util
