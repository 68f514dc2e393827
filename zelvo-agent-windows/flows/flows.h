#pragma once
// The tray menu's Login and Connections flows and the Pageant channel's login
// check. They run on the window thread; the windows they open run their own
// message loops there, so the agent window keeps serving while they wait.

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "zelvo-agent-windows/core/tray-agent.h"
#include "zelvo-agent-windows/registry/registry.h"
#include "zelvo-agent-windows/ui/connections.h"
#include "zelvo-agent-windows/ui/dialog-records.h"

namespace zelvo::winagent {

// The windows and launches the flows use. None from a window: cancelled.
class FlowUI {
 public:
  virtual ~FlowUI() = default;
  virtual std::optional<UserCredentials> GetUserCredentials(std::string_view server) = 0;
  virtual std::optional<MFAResponse> GetMFAAnswer(std::string_view instructions, std::string_view challenge,
                                                  bool echo) = 0;
  // None only when the window cannot be made.
  virtual std::optional<ConnectionSettings> GetConnectionSettings(const ConnectionsView& view) = 0;
  virtual ui::ConnectCommands GetConnectCommands() = 0;
  virtual Status Connect(std::string_view label, const ui::ConnectCommands& commands, std::string_view target) = 0;
};

const Error& ErrServerURLMissing();  // "Zelvo Server URL missing from settings"

// The server as the flows' windows name it: the host and port of a URL, any
// other text unchanged.
std::string serverName(std::string_view url);

// Asks for credentials (and one challenge answer when the server wants one),
// logs the OAuth login client in and rewrites the saved sessions for the
// user's targets. A cancelled credentials window is no error.
Status login(TrayAgent& tray, Registry& registry, FlowUI& ui);

// Shows the user's roles, targets and clients, applies the chosen role and
// target, and starts the chosen client when asked.
Status connectionsDialog(TrayAgent& tray, Registry& registry, FlowUI& ui);

}  // namespace zelvo::winagent
