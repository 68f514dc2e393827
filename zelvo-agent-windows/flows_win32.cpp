// The menu's and the channel's hooks over the flows and dialogs, with the
// program's agent, the current user's registry and the module handle.

#include "zelvo-agent-windows/flows_win32.h"

#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/flows/flows.h"
#include "zelvo-agent-windows/flows/settings-agent.h"
#include "zelvo-agent-windows/launch/launch.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/tray_win32.h"

namespace zelvo::winagent {

namespace {

// The flows' windows: the program's dialogs, and the launch of a connect command.
class DialogFlowUI final : public FlowUI {
 public:
  explicit DialogFlowUI(HINSTANCE instance) : instance_(instance) {}
  std::optional<UserCredentials> GetUserCredentials(std::string_view server) override {
    return dialogs::GetUserCredentials(instance_, server);
  }
  std::optional<MFAResponse> GetMFAAnswer(std::string_view instructions, std::string_view challenge,
                                          bool echo) override {
    return dialogs::GetMFAAnswer(instance_, instructions, challenge, echo);
  }
  std::optional<ConnectionSettings> GetConnectionSettings(const ConnectionsView& v) override {
    return dialogs::GetConnectionSettings(instance_, v.user, v.server, v.roles, v.selectedRole, v.targets,
                                          v.selectedTarget, v.clients);
  }
  ui::ConnectCommands GetConnectCommands() override { return getConnectCommands(); }
  Status Connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) override {
    return connect(label, commands, target);
  }

 private:
  HINSTANCE instance_;
};

}  // namespace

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
