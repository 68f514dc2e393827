#pragma once
// The configured SSH clients and their launch. Call on the window thread:
// the launch dispatches the thread's messages while it waits, so the agent
// window keeps answering the client it started.

#include <string_view>

#include "lib/base/error.h"
#include "zelvo-agent-windows/ui/connections.h"

namespace zelvo::winagent {

// The REG_SZ values of the ConnectCommand subkey of the settings key, or the
// two defaults.
ui::ConnectCommands getConnectCommands();

// Starts `label`'s command line for `target`, its program found along PATH
// (and nowhere else) and passed as the application, and waits until it ends.
// "Invalid connect command" for an unknown label or a target that holds a
// character a command line must not get from a server; "Failed to launch
// %s: %v" when it cannot start or ends with a non-zero status.
Status connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target);

}  // namespace zelvo::winagent
