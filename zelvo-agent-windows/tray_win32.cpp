/*
 * Runs the tray agent. trayMain refuses to start when a window of class and title "Pageant"
 * already exists, protects the process and reads the -zelvo option. It then makes the agent, a
 * hidden window, the tray icon and its menu, and serves messages until WM_QUIT. After the loop it
 * clears the saved sessions and removes the icon. agentWndProc routes Pageant copy-data requests
 * to the agent, menu commands to the dialogs and tray clicks to a popup request. That request
 * opens the menu under the menuInProgress guard in the shared program() state.
 */
#include "zelvo-agent-windows/tray_win32.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/base/diaglog.h"
#include "lib/secsh/public_key.h"
#include "lib/utils/flags/flags.h"
#include "lib/utils/logging/logging.h"
#include "zelvo-agent-windows/core/putty-settings.h"
#include "zelvo-agent-windows/core/tray-agent.h"
#include "zelvo-agent-windows/core/tray-icon.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/flows_win32.h"
#include "zelvo-agent-windows/pageant_win32.h"
#include "zelvo-agent-windows/registry/registry_win32.h"
#include "zelvo-agent-windows/w32/protect.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent {

namespace {

constexpr UINT kPopupRequest = 0x8007;
constexpr WORD kProgramIconResource = 1;
constexpr WORD kArrowCursor = 32512;
constexpr UINT kPopupFlags = TPM_RIGHTBUTTON | TPM_RIGHTALIGN | TPM_BOTTOMALIGN;
constexpr DWORD kAgentWindowStyle = 0x00CF0000;  // WS_OVERLAPPEDWINDOW

// A fresh handler is built for each WM_COPYDATA. Its first callable runs loginCheck, which retries
// with the login dialog and reports failures in an error box. Its second callable serves the
// request body against the agent and keyring. Both capture the tray agent by reference, so
// program().tray must already be set; makeAgent runs before makeWindow for that reason.
PageantHandler pageantHandler() {
  TrayAgent& tray = *program().tray;
  return {[&tray] {
            loginCheck(
                tray.Agent(), tray.CurrentOAuth(), [&tray] { return login(program().module, tray); },
                [](const Error& err) { showErrorBox(err.Message()); });
          },
          [&tray](secsh::Reader body) { return agentMessageLoop(tray.Agent(), tray.Keyring(), body); }};
}

void aboutCommand() {
  TrayAgent& tray = *program().tray;
  // The status is a copy, so rewriting its Server text for the box leaves the agent's own status
  // unchanged.
  agent::AgentStatus status = tray.Agent().GetAgentStatus();
  status.Server = aboutServerText(status.Server);
  showAbout(program().module, secsh::Fingerprint(*tray.Agent().Key->PublicKey()), status);
}

// WM_COMMAND and WM_SYSCOMMAND both arrive here, and an unrecognised command is ignored. Exit
// sends WM_CLOSE synchronously: the window is destroyed, WM_DESTROY posts the quit message, and
// trayMain's loop then ends and runs the clean-up.
void menuCommandAction(HWND window, WPARAM wparam) {
  Program& p = program();
  switch (menuCommand(wparam)) {
    case kCommandExit:
      w32::SendMessageW(window, WM_CLOSE, 0, 0);
      break;
    case kCommandAbout:
      aboutCommand();
      break;
    case kCommandLogin:
      if (auto st = login(p.module, *p.tray); !st) showErrorBox(st.error().Message());
      break;
    case kCommandSettings:
      showSettings(p.module, *p.tray, showErrorBox);
      break;
    case kCommandConnections:
      if (auto st = connectionsDialog(p.module, *p.tray); !st) showErrorBox(st.error().Message());
      break;
    default:
      break;
  }
}

// The menu is not opened inside the icon callback; the cursor position is posted as a popup
// request instead. A double click posts the menu's default item, which makeMenu sets to About, as
// an ordinary WM_COMMAND.
void trayCallback(HWND window, LPARAM lparam) {
  if (lparam == WM_RBUTTONUP) {
    POINT cursor{};
    w32::GetCursorPos(cursor);
    (void)w32::PostMessage(window, kPopupRequest, static_cast<WPARAM>(cursor.x), static_cast<LPARAM>(cursor.y));
  } else if (lparam == WM_LBUTTONDBLCLK) {
    if (auto item = w32::GetMenuDefaultItem(program().systrayMenu, false, 0))
      (void)w32::PostMessage(window, WM_COMMAND, *item, 0);
  }
}

void popupMenu(HWND window, WPARAM x, LPARAM y) {
  Program& p = program();
  // The menu's own loop serves other messages, a second right click included.
  if (p.menuInProgress) return;
  p.menuInProgress = true;
  // The window must be in the foreground before TrackPopupMenu, or the menu does not close when
  // the user clicks elsewhere.
  w32::SetForegroundWindow(window);
  (void)w32::TrackPopupMenu(p.systrayMenu, kPopupFlags, static_cast<int>(x), static_cast<int>(y), 0, window, nullptr);
  // The flag is cleared only after tracking returns, which is when the menu has closed; popup
  // requests that arrived meanwhile were dropped, not queued.
  p.menuInProgress = false;
}

}  // namespace

LRESULT CALLBACK agentWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      w32::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      w32::DestroyWindow(window);
      return 0;
    case WM_COPYDATA:
      // The result is copyDataRequest's own answer to the client: 1 when the request was served, 0
      // when it was refused.
      return copyDataRequest(reinterpret_cast<const COPYDATASTRUCT*>(lparam), pageantHandler());
    case WM_COMMAND:
    case WM_SYSCOMMAND:
      menuCommandAction(window, wparam);
      return 0;
    case kTrayCallbackMessage:
      trayCallback(window, lparam);
      return 0;
    case kPopupRequest:
      popupMenu(window, wparam, lparam);
      return 0;
    default:
      return w32::DefWindowProcW(window, message, wparam, lparam);
  }
}

namespace {

// The tray icon record with the fields the program sets; the rest stay zero.
NOTIFYICONDATAW trayIconRecord(HWND window) {
  // cbSize, hWnd and uID identify the icon to the shell, so NIM_ADD and NIM_DELETE must build the
  // record the same way.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kTrayIconId;
  return data;
}

Status addTrayIcon(HWND window) {
  NOTIFYICONDATAW data = trayIconRecord(window);
  data.uFlags = kTrayIconFlags;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = program().icon;
  const std::u16string tip = trayTipUnits(kTrayTip);
  static_assert(std::size(NOTIFYICONDATAW{}.szTip) >= kTrayTipUnits);
  // Units past the tip stay zero from the value-initialised record, which ends the text when the
  // tip is shorter than szTip.
  std::copy(tip.begin(), tip.end(), data.szTip);
  // On failure trayMain logs the error and returns 0 without entering the message loop.
  if (auto added = w32::Shell_NotifyIcon(NIM_ADD, data); !added) return Fail(added.error());
  return {};
}

void removeTrayIcon(HWND window) {
  NOTIFYICONDATAW data = trayIconRecord(window);
  (void)w32::Shell_NotifyIcon(NIM_DELETE, data);
}

// Items are appended in kTrayMenuItems order. About becomes the default item that the double click
// runs.
void makeMenu() {
  HMENU menu = w32::CreatePopupMenu();
  program().systrayMenu = menu;
  for (const MenuItem& item : kTrayMenuItems) (void)w32::AppendMenu(menu, 0, item.id, item.text);
  (void)w32::SetMenuDefaultItem(menu, kCommandAbout, false);
}

[[noreturn]] void fatal(const Error& err) {
  diag::Printf("%s\n", err.Message());
  // _Exit skips destructors and atexit handlers, so buffered output is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Steps that need no window; a failure here ends the process with status 1.
void makeAgent(const std::string& option) {
  // The key is tied to this process id. A failure to make the key or the API clients ends the
  // process before any window exists.
  auto key = makeEphemeralKey(w32::GetCurrentProcessId());
  if (!key) fatal(key.error());
  diag::Printf("Ephemeral key: %v\n", secsh::Fingerprint(*(*key)->PublicKey()));
  const std::string endpoint = endpointSetting(CurrentUserRegistry(), option);
  diag::Printf("API endpoint: %v\n", endpoint);
  auto certificate = certificateSetting(CurrentUserRegistry());
  auto clients = makeAPIClient(endpoint, certificate);
  if (!clients) fatal(Error("Could not create API client", clients.error()));
  program().tray = std::make_unique<TrayAgent>(std::move(*clients), std::move(*key));
}

Result<HWND> makeWindow(HCURSOR cursor) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = agentWndProc;
  wc.hInstance = program().module;
  wc.hCursor = cursor;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  // The class and window name are the pair that trayMain's FindWindow checks for, so a second
  // instance sees this window.
  wc.lpszClassName = L"Pageant";
  // Registration fails if the class already exists in the process; the error is returned and
  // trayMain logs it.
  if (auto atom = w32::RegisterClassEx(wc); !atom) return Fail(atom.error());
  return w32::CreateWindowEx(0, "Pageant", "Pageant", kAgentWindowStyle, -1, -1, 100, 100, nullptr, nullptr,
                             program().module, nullptr);
}

void messageLoop() {
  MSG msg{};
  for (;;) {
    // An error from GetMessage and a zero result (WM_QUIT) both end the loop, and both lead to the
    // same clean-up.
    auto got = w32::GetMessage(msg, nullptr, 0, 0);
    if (!got) {
      diag::Print(got.error().Message());
      return;
    }
    if (!*got) return;
    w32::TranslateMessage(msg);
    w32::DispatchMessageW(msg);
  }
}

}  // namespace

Program& program() {
  // The state is constructed on the first call and lives until the process ends.
  static Program p;
  return p;
}

Status setAPIEndpoint(std::string_view endpoint, const std::optional<Bytes>& certificate) {
  return program().tray->setAPIEndpoint(endpoint, certificate);
}

void showErrorBox(std::string_view text) { (void)w32::MessageBox(nullptr, text, kErrorBoxTitle, kErrorBoxFlags); }

int trayMain(int argc, char** argv) {
  // The libraries' error lines stay out of this program's log and its level
  // is fixed; fatal lines are still written before the process ends.
  logging::SetErrorLinesWritten(false);
  logging::SetLoggingLevel("WARNING");
  // This check runs before flag parsing, so a second instance exits with status 0 even when its
  // arguments are bad.
  if (w32::FindWindow("Pageant", "Pageant")) {
    showErrorBox("SSH agent already running");
    return 0;
  }
  if (!w32::setProcessACL()) {
    showErrorBox("Failed to protect Zelvo agent process");
    return 0;
  }
  diag::Print("Zelvo Agent running");
  flags::FlagSet options(argc > 0 ? argv[0] : "zelvo-agent-windows");
  const std::string* zelvo = options.String("zelvo", "", "Zelvo CA base URL");
  // Bad flags print the parser's diagnostic and return 2; the start-up failures that follow return
  // 0.
  if (options.Parse(argc, argv) != flags::Outcome::kOk) {
    std::fputs(options.Diagnostic().c_str(), stderr);
    return 2;
  }

  Program& p = program();
  auto module = w32::GetModuleHandle("");
  if (!module) {
    diag::Print(module.error().Message());
    return 0;
  }
  p.module = *module;
  // A missing icon is only logged; the icon stays null and start-up goes on.
  if (auto icon = w32::LoadIcon(p.module, kProgramIconResource)) {
    p.icon = *icon;
    dialogs::SetProgramIcon(p.icon);
  } else {
    diag::Print(icon.error().Message());
  }
  auto cursor = w32::LoadCursorResource(kArrowCursor);
  if (!cursor) {
    diag::Print(cursor.error().Message());
    return 0;
  }
  makeAgent(*zelvo);

  auto window = makeWindow(*cursor);
  if (!window) {
    diag::Print(window.error().Message());
    return 0;
  }
  if (auto st = addTrayIcon(*window); !st) {
    diag::Print(st.error().Message());
    return 0;
  }
  makeMenu();
  // The window stays hidden; the tray icon is the only visible part of the program.
  w32::ShowWindow(*window, SW_HIDE);
  w32::UpdateWindow(*window);

  messageLoop();

  // A failure to clear is logged, and the icon is still removed.
  if (auto st = clearZelvoSessionRegistry(CurrentUserRegistry()); !st) diag::Print(st.error().Message());
  removeTrayIcon(*window);
  return 0;
}

}  // namespace zelvo::winagent
