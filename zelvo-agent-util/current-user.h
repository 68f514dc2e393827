#pragma once
// The current user as the user database knows them: the login name and the
// home directory, which places the agent configuration file by default.

#include <optional>
#include <string>

namespace zelvo::util {

struct CurrentUser {
  std::optional<std::string> name;  // none when the lookup failed
  std::string home;                 // empty when the lookup failed or the entry has none
  std::string error;                // "user: unknown userid <uid>" when the lookup failed
};

CurrentUser LookUpCurrentUser();

}  // namespace zelvo::util
