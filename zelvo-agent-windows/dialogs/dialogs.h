#pragma once
// The tray agent's dialogs. Each is a top-level window of its own class with
// its controls made in code, and runs its own modal message loop on the
// calling thread, which keeps serving the thread's other windows (the agent
// window's Pageant requests) until the dialog ends. A dialog that ends
// without a valid OK returns none; the connections dialog always returns its
// last selections. Call them on the agent's window thread only.

// clang-format off
#include <windows.h>
// clang-format on

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo-agent-windows/ui/connections.h"
#include "zelvo-agent-windows/ui/dialog-records.h"
#include "zelvo-agent-windows/ui/settings.h"

namespace zelvo::winagent::dialogs {

// The icon that the dialog classes registered from now on carry (none: no icon).
void SetProgramIcon(HICON icon);

// The login dialog; `server` is only shown.
std::optional<UserCredentials> GetUserCredentials(HINSTANCE instance, std::string_view server);

// The MFA dialog; with `echo` the answer is shown as typed.
std::optional<MFAResponse> GetMFAAnswer(HINSTANCE instance, std::string_view instructions, std::string_view challenge,
                                        bool echo);

// What the about window shows of the agent status.
struct AboutStatus {
  std::string Server;
  std::string ServerVersion;
};
void ShowAbout(HINSTANCE instance, std::string_view keyFingerprint, const AboutStatus& status);

// The connections dialog over `view`. None only when the window cannot be made.
std::optional<ConnectionSettings> GetConnectionSettings(HINSTANCE instance, const ConnectionsView& view);

// The settings dialog over the current user's settings key; returns when it ends.
void SettingsDialog(HINSTANCE instance, ui::SettingsAgent& agent);

}  // namespace zelvo::winagent::dialogs
