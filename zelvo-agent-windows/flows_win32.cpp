// The menu's and the channel's hooks over the flows and dialogs, with the
// agent and module handle they are given and the current user's registry.

#include "zelvo-agent-windows/flows_win32.h"

#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/flows/flows.h"
#include "zelvo-agent-windows/flows/settings-agent.h"
#include "zelvo-agent-windows/launch/launch.h"
#include "zelvo-agent-windows/registry/registry_win32.h"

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
  std::optional<ConnectionSettings> GetConnectionSettings(const ConnectionsView& view) override {
    return dialogs::GetConnectionSettings(instance_, view);
  }
  ui::ConnectCommands GetConnectCommands() override { return getConnectCommands(); }
  Status Connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) override {
    return connect(label, commands, target);
  }

 private:
  HINSTANCE instance_;
};

}  // namespace

Status login(HINSTANCE module, TrayAgent& tray) {
  DialogFlowUI ui(module);
  return login(tray, CurrentUserRegistry(), ui);
}

Status connectionsDialog(HINSTANCE module, TrayAgent& tray) {
  DialogFlowUI ui(module);
  return connectionsDialog(tray, CurrentUserRegistry(), ui);
}

void showAbout(HINSTANCE module, std::string_view fingerprint, const agent::AgentStatus& status) {
  dialogs::ShowAbout(module, fingerprint, {status.Server, status.ServerVersion});
}

void showSettings(HINSTANCE module, TrayAgent& tray, std::function<void(std::string_view)> showError) {
  ProbeSettingsAgent agent(tray, std::move(showError));
  dialogs::SettingsDialog(module, agent);
}

}  // namespace zelvo::winagent
