#pragma once
// What the login, MFA and connections dialogs hand back: the records that the
// flows read as the dialogs fill them, with no system header, so the flows and
// their tests build on every platform.

#include <string>

namespace zelvo::winagent {

struct UserCredentials {
  std::string Username;
  std::string Password;
};

struct MFAResponse {
  std::string Answer;
};

// The connections dialog's last selections; `Connect` when it ended by Connect.
struct ConnectionSettings {
  std::string Role;
  std::string Target;
  std::string Client;
  bool Connect = false;
};

}  // namespace zelvo::winagent
