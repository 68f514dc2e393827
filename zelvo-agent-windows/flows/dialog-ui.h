#pragma once
// The flows' windows on Windows: the tray agent's dialogs and the launch of a
// connect command.

#include "zelvo-agent-windows/flows/flows.h"

namespace zelvo::winagent {

// `instance` is the module handle that start-up keeps (as void*, so that
// this header needs no system header).
class DialogFlowUI final : public FlowUI {
 public:
  explicit DialogFlowUI(void* instance) : instance_(instance) {}
  std::optional<LoginAnswer> GetUserCredentials(std::string_view server) override;
  std::optional<std::string> GetMFAAnswer(std::string_view instructions, std::string_view challenge,
                                          bool echo) override;
  std::optional<ConnectionChoice> GetConnectionSettings(const ConnectionsView& view) override;
  ui::ConnectCommands GetConnectCommands() override;
  Status Connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) override;

 private:
  void* instance_;
};

}  // namespace zelvo::winagent
