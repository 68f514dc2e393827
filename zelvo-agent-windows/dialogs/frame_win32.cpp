/*
 * Implements the frame shared by the dialogs. It keeps the program icon and test hooks, makes
 * Tahoma fonts, registers each class once and creates the window centred and topmost. It hands out
 * each window's state record and child controls, and runs the modal loop. showDialog registers the
 * class, and createDialog passes the state record as the creation parameter. dialogState stores
 * that record in GWLP_USERDATA on WM_CREATE and dialogProc reads it back. runDialog then pumps
 * messageLoop until the done flag is set and destroys the window if it still exists.
 */
#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/dialogs/dialogs.h"
#include "zelvo-agent-windows/dialogs/frame_internal.h"
#include "zelvo-agent-windows/ui/dialog-text.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs {
namespace {

// Read only when a class is registered. A class registered before SetProgramIcon keeps the icon it
// got then, because registration happens once.
HICON g_icon = nullptr;
void (*g_fontHook)(HFONT) = nullptr;
internal::DrawTextHook g_drawTextHook = nullptr;

}  // namespace

void SetProgramIcon(HICON icon) { g_icon = icon; }

namespace internal {

HICON programIcon() { return g_icon; }

HFONT makeFont(int height, int weight) {
  HFONT font = w32::CreateFont(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_OUTLINE_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH, "Tahoma");
  // The hook also sees a null handle if CreateFont fails.
  if (g_fontHook != nullptr) g_fontHook(font);
  return font;
}

void SetFontHookForTest(void (*hook)(HFONT)) { g_fontHook = hook; }

// Resetting the handle to null makes a second delete a no-op.
void deleteFont(HFONT& font) {
  if (font != nullptr) w32::DeleteObject(font);
  font = nullptr;
}

// Uninit must follow Init to delete both fonts it made.
void DlgState::Init() {
  Font = makeFont(14);
  FontSmall = makeFont(13);
}

void DlgState::Uninit() {
  deleteFont(Font);
  deleteFont(FontSmall);
}

void DlgState::MessageLoop(HWND window) { messageLoop(window, Done); }

void messageLoop(HWND window, bool& done) {
  while (!done) {
    MSG msg{};
    // A null window filter takes every message of the thread, so its other windows keep being
    // served while the dialog is open.
    while (!done && w32::PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
      // The quit message is posted again with its exit code, so the outer loop ends too. The MFA
      // test checks that code comes back as 7.
      if (msg.message == WM_QUIT) {
        done = true;
        (void)w32::PostMessage(nullptr, WM_QUIT, msg.wParam, msg.lParam);
        break;
      }
      // IsDialogMessageW handles Tab between WS_TABSTOP controls. It turns Enter into WM_COMMAND
      // with id 1 and Escape into WM_COMMAND with id 2, which is why kIdOK and kIdCancel are 1 and
      // 2.
      if (w32::IsDialogMessageW(window, msg)) continue;
      w32::TranslateMessage(msg);
      w32::DispatchMessageW(msg);
    }
    // A message handled above may have finished the dialog: waiting then
    // would hold it open until some other message came.
    if (done) break;
    // WaitMessage blocks until a new message arrives. A failure is only logged, and the loop goes
    // on.
    if (!w32::WaitMessage()) diag::Printf("WaitMessage failed: %s\n", w32::LastError(::GetLastError()).Message());
  }
}

bool registerDialogClass(ATOM& atom, std::string_view name, WNDPROC proc, bool withIcon, std::string_view logFormat) {
  // A non-zero atom means the class is already registered. A failure leaves the atom 0, so the
  // next call tries again.
  if (atom != 0) return true;
  auto instance = w32::GetModuleHandle("");
  auto wideName = w32::ToWide(name);
  if (!wideName) {
    diag::Printf(logFormat, wideName.error());
    return false;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance ? *instance : nullptr;
  wc.hIcon = withIcon ? g_icon : nullptr;
  // COLOR_WINDOW + 1 is the Win32 way of naming a system-colour brush for the class background.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  // wideName outlives the RegisterClassEx call below, which reads this pointer.
  wc.lpszClassName = wideName->c_str();
  auto registered = w32::RegisterClassEx(wc);
  if (!registered) {
    diag::Printf(logFormat, registered.error());
    return false;
  }
  atom = *registered;
  return true;
}

Result<HWND> createDialog(std::string_view cls, std::string_view title, int width, int height, HINSTANCE instance,
                          void* state) {
  // The login test expects the window centred when the screen is larger than it, and at the
  // 100,100 given here otherwise.
  const ui::Rect r =
      ui::dlgSize({100, 100, width, height}, w32::GetSystemMetrics(SM_CXSCREEN), w32::GetSystemMetrics(SM_CYSCREEN));
  // With no parent the dialog is top-level. The state pointer becomes lpCreateParams, which
  // dialogState reads on WM_CREATE.
  return w32::CreateWindowEx(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, cls, title, WS_VISIBLE | WS_CAPTION | WS_SYSMENU, r.x,
                             r.y, r.width, r.height, nullptr, nullptr, instance, state);
}

void runDialog(HWND window, bool& done) {
  w32::SetForegroundWindow(window);
  messageLoop(window, done);
  // Cancel, close and Connect have already destroyed the window. The OK paths leave it for this
  // call.
  if (w32::IsWindow(window)) w32::DestroyWindow(window);
}

void* dialogState(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_CREATE) {
    // lpCreateParams is the state pointer that createDialog passed as its last argument.
    void* state = reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams;
    w32::SetWindowPtr(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    return state;
  }
  // Before WM_CREATE nothing is stored, and this yields null.
  auto stored = w32::GetWindowPtr(window, GWLP_USERDATA);
  return stored ? reinterpret_cast<void*>(*stored) : nullptr;
}

HWND makeControl(HWND parent, Control kind, std::string_view cls, std::string_view text, int x, int y, int width,
                 int height, int id, HFONT font) {
  DWORD exStyle = 0;
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  switch (kind) {
    // WS_GROUP on a plain field starts a new tab group there.
    case Control::kField:
      style |= WS_BORDER | WS_GROUP | ES_AUTOHSCROLL;
      break;
    case Control::kHiddenField:
      exStyle = WS_EX_TRANSPARENT;
      style |= WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD;
      break;
    case Control::kEchoField:
      style |= WS_BORDER | ES_AUTOHSCROLL;
      break;
    case Control::kOK:
      // BS_DEFPUSHBUTTON makes OK the button that Enter presses through IsDialogMessageW.
      style |= BS_FLAT | BS_DEFPUSHBUTTON;
      break;
    case Control::kButton:
      style |= BS_FLAT;
      break;
  }
  auto instance = w32::GetModuleHandle("");
  auto control =
      w32::CreateWindowEx(exStyle, cls, text, style, x, y, width, height, parent,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance ? *instance : nullptr, nullptr);
  if (!control) return nullptr;
  w32::SendMessageW(*control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return *control;
}

void okAndCancel(HWND window, const RECT& rc, HFONT font, HWND& ok, HWND& cancel) {
  // Both buttons are 80 wide and 32 from the bottom. OK spans w-171 to w-91 and Cancel spans w-87
  // to w-7, leaving 4 units between them and 7 below their 25-unit height.
  ok = makeButton(window, Control::kOK, "OK", w32::Width(rc) - 171, w32::Height(rc) - 32, kIdOK, font);
  cancel = makeButton(window, Control::kButton, "Cancel", w32::Width(rc) - 87, w32::Height(rc) - 32, kIdCancel, font);
}

bool endsDialog(HWND window, UINT message, WPARAM wparam, bool& done) {
  // Only code 0 with Cancel's id counts, which covers a click or Escape through the dialog
  // manager.
  if (message == WM_CLOSE || (message == WM_COMMAND && HIWORD(wparam) == 0 && LOWORD(wparam) == kIdCancel)) {
    done = true;
    w32::DestroyWindow(window);
    return true;
  }
  return false;
}

void drawText(HDC dc, std::string_view text, RECT rect, UINT format) {
  // The hook sees the text before it is drawn.
  if (g_drawTextHook != nullptr) g_drawTextHook(dc, text, rect, format);
  w32::DrawText(dc, text, -1, rect, format);
}

void SetDrawTextHookForTest(DrawTextHook hook) { g_drawTextHook = hook; }
// Unlike drawText, this goes straight to DrawTextEx, so the test hook never sees its text.
void drawTextEx(HDC dc, std::string_view text, RECT rect, UINT format) { w32::DrawTextEx(dc, text, -1, rect, format); }

}  // namespace internal
}  // namespace zelvo::winagent::dialogs
