/*
 * Adapts the dialogs module to the flows' window interface. Each method opens the matching dialog
 * with the module handle, which is kept as void*, and moves the fields of the dialog's result into
 * the record the flows read. A dialog that returns none stays none, which the flows take as
 * cancelled. The connect commands and the launch go straight to the launch functions.
 */
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/flows/dialog-ui.h"
#include "zelvo-agent-windows/launch/launch.h"

namespace zelvo::winagent {
namespace {

HINSTANCE module(void* instance) { return static_cast<HINSTANCE>(instance); }

}  // namespace

std::optional<LoginAnswer> DialogFlowUI::GetUserCredentials(std::string_view server) {
  auto c = dialogs::GetUserCredentials(module(instance_), server);
  if (!c) return std::nullopt;
  return LoginAnswer{std::move(c->Username), std::move(c->Password)};
}

std::optional<std::string> DialogFlowUI::GetMFAAnswer(std::string_view instructions, std::string_view challenge,
                                                      bool echo) {
  auto a = dialogs::GetMFAAnswer(module(instance_), instructions, challenge, echo);
  if (!a) return std::nullopt;
  return std::move(a->Answer);
}

std::optional<ConnectionChoice> DialogFlowUI::GetConnectionSettings(const ConnectionsView& v) {
  // The view's fields are passed one by one as separate arguments.
  auto s = dialogs::GetConnectionSettings(module(instance_), v.user, v.server, v.roles, v.selectedRole, v.targets,
                                          v.selectedTarget, v.clients);
  if (!s) return std::nullopt;
  // The three strings are moved out of the dialog's result, and the connect flag is copied.
  return ConnectionChoice{std::move(s->Role), std::move(s->Target), std::move(s->Client), s->Connect};
}

ui::ConnectCommands DialogFlowUI::GetConnectCommands() { return getConnectCommands(); }

Status DialogFlowUI::Connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) {
  return connect(label, commands, target);
}

}  // namespace zelvo::winagent
