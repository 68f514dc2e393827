// The menu's and the channel's hooks over the flows and dialogs, with the
// program's agent, the current user's registry and the module handle.

#include "zelvo-agent-windows/flows_win32.h"

#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/flows/dialog-ui.h"
#include "zelvo-agent-windows/flows/flows.h"
#include "zelvo-agent-windows/flows/settings-agent.h"
#include "zelvo-agent-windows/registry_win32.h"
#include "zelvo-agent-windows/tray_win32.h"

namespace zelvo::winagent {

Status login() {
  DialogFlowUI ui(program().module);
  return login(*program().tray, CurrentUserRegistry(), ui);
}

Status connectionsDialog() {
  DialogFlowUI ui(program().module);
  return connectionsDialog(*program().tray, CurrentUserRegistry(), ui);
}

void showAbout(HINSTANCE module, std::string_view fingerprint, const agent::AgentStatus& status) {
  dialogs::ShowAbout(module, fingerprint, {status.Server, status.ServerVersion});
}

void showSettings(HINSTANCE module) {
  ProbeSettingsAgent agent(*program().tray, showErrorBox);
  dialogs::SettingsDialog(module, agent);
}

}  // namespace zelvo::winagent
