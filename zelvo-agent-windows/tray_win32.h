#pragma once
// The tray agent's window side: the process-wide state that start-up makes,
// the error box that every failure the user should see goes to, the server
// change that the Settings dialog asks for, and the program's entry.
// Everything here is used on the window thread only.

// clang-format off
#include <windows.h>
// clang-format on

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/secsh/wire/wire.h"
#include "zelvo-agent-windows/core/tray-agent.h"

namespace zelvo::winagent {

// Message box title and flags of every error box.
inline constexpr std::string_view kErrorBoxTitle = "Zelvo Agent Error";
inline constexpr unsigned kErrorBoxFlags = 0x1010;  // MB_ICONERROR | MB_SYSTEMMODAL

// Process-wide state: made by start-up, lives for the whole run.
struct Program {
  HINSTANCE module = nullptr;       // registers every window class, passed to every dialog
  HICON icon = nullptr;             // icon resource 1 of the module; none when it has none
  std::unique_ptr<TrayAgent> tray;  // the global agent, the keyring, the current OAuth login client
  HMENU systrayMenu = nullptr;
  bool menuInProgress = false;  // guards against a second popup menu from within the first one's loop
};
Program& program();

// A system-modal error box without an owner window.
void showErrorBox(std::string_view text);

template <typename... Args>
void ShowErrorf(std::string_view fmt, const Args&... args) {
  showErrorBox(Format(fmt, args...));
}

// The agent window's procedure: Pageant requests, menu commands, the tray
// icon's callback and the popup request (message 0x8007, the menu at the
// point in wParam and lParam), which opens no second menu while one is open.
LRESULT CALLBACK agentWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// New server clients for `endpoint` in the global agent, which drops the
// login; on error the agent stays as it was.
Status setAPIEndpoint(std::string_view endpoint, const std::optional<Bytes>& certificate);

// The program: start-up, the message loop until Exit, then the clean-up.
int trayMain(int argc, char** argv);

}  // namespace zelvo::winagent
