// Stand-ins until the dialogs exist: the menu items do nothing, and a lapsed
// login is left to the clients' own login requests over the channel.

#include "zelvo-agent-windows/flows_win32.h"

namespace zelvo::winagent {

Status login() { return {}; }

Status connectionsDialog() { return {}; }

void showAbout(HINSTANCE, std::string_view, const agent::AgentStatus&) {}

void showSettings(HINSTANCE) {}

}  // namespace zelvo::winagent
