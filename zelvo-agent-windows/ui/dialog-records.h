#pragma once
// What the login, MFA and connections dialogs are shown and hand back: the
// records that the flows fill and read, with no system header, so the flows
// and their tests build on every platform.

#include <optional>
#include <string>
#include <vector>

#include "zelvo-agent-windows/ui/connections.h"

namespace zelvo::winagent {

struct UserCredentials {
  std::string Username;
  std::string Password;
};

struct MFAResponse {
  std::string Answer;
};

// What the connections window shows; `selectedTarget` is "user@host".
struct ConnectionsView {
  std::string user;
  std::string server;
  std::vector<std::string> roles;
  std::optional<std::string> selectedRole;
  std::vector<ui::TargetHostEntry> targets;
  std::optional<std::string> selectedTarget;
  std::vector<std::string> clients;
};

// The connections dialog's last selections; `Connect` when it ended by Connect.
struct ConnectionSettings {
  std::string Role;
  std::string Target;
  std::string Client;
  bool Connect = false;
};

}  // namespace zelvo::winagent
