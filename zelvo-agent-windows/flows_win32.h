#pragma once
// What the tray menu and the Pageant channel's login check open: the login
// and connection flows and the About and Settings windows, over the agent and
// the module handle they are given. Each runs on the window thread with a
// modal loop of its own, inside which the agent window keeps serving Pageant
// requests.

// clang-format off
#include <windows.h>
// clang-format on

#include <functional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/secsh/agent/agent.h"

namespace zelvo::winagent {

class TrayAgent;

// Asks for the user's credentials and logs the current OAuth login client
// in; a cancelled dialog is no error.
Status login(HINSTANCE module, TrayAgent& tray);
// Shows the user's roles, targets and clients, applies the choice and may
// start a client.
Status connectionsDialog(HINSTANCE module, TrayAgent& tray);
// The About window with the ephemeral key's fingerprint and the agent status
// (its server already reduced to host and port).
void showAbout(HINSTANCE module, std::string_view fingerprint, const agent::AgentStatus& status);
// The Settings dialog; a new server that it saves goes to the agent's
// setAPIEndpoint, and the errors it shows go to `showError`.
void showSettings(HINSTANCE module, TrayAgent& tray, std::function<void(std::string_view)> showError);

}  // namespace zelvo::winagent
