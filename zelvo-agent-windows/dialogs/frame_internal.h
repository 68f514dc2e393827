#pragma once
// The frame the five dialogs share: class registration, window creation,
// fonts, child controls, painting and the modal message loop.

// clang-format off
#include <windows.h>
// clang-format on

#include <string_view>

#include "lib/base/error.h"

namespace zelvo::winagent::dialogs::internal {

inline constexpr int kIdOK = 1;
inline constexpr int kIdCancel = 2;
inline constexpr UINT kFormatLabel = DT_SINGLELINE | DT_VCENTER;                    // 0x24
inline constexpr UINT kFormatWrap = DT_WORDBREAK;                                   // 0x10
inline constexpr UINT kFormatCentred = DT_SINGLELINE | DT_CENTER;                   // 0x21
inline constexpr UINT kFormatCentredBoth = DT_SINGLELINE | DT_VCENTER | DT_CENTER;  // 0x25

// Tahoma of the cell height and weight, as every dialog makes its fonts.
HFONT makeFont(int height, int weight = 0);
void deleteFont(HFONT& font);
// Tests: `hook` sees every font that makeFont makes (null: none).
void SetFontHookForTest(void (*hook)(HFONT));

// The frame's state: both fonts and the done flag.
struct DlgState {
  HFONT Font = nullptr;       // Tahoma 14
  HFONT FontSmall = nullptr;  // Tahoma 13
  bool Done = false;
  void Init();
  void Uninit();
  void MessageLoop(HWND window);
};

// Runs the thread's messages until `done` is set; a quit message sets it and
// is posted again for the loop outside.
void messageLoop(HWND window, bool& done);

// Registers the class once per process (`atom` is its registration); false,
// logged with `logFormat` and retried on the next call when it fails.
bool registerDialogClass(ATOM& atom, std::string_view name, WNDPROC proc, bool withIcon,
                         std::string_view logFormat = "Failed to register dialog class: %v\n");

// The dialog window, centred, topmost, with `state` as its creation parameter.
Result<HWND> createDialog(std::string_view cls, std::string_view title, int width, int height, HINSTANCE instance,
                          void* state);
// Brings it to the front and runs the loop; destroys it afterwards if it still exists.
void runDialog(HWND window, bool& done);

// The state record of a dialog window: stored from the creation parameter on
// WM_CREATE, read from the window's user data on every other message.
void* dialogState(HWND window, UINT message, LPARAM lparam);

// A message of a dialog window with the window's state record and client area.
template <typename State>
struct DialogMessage {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  State& state;
  const RECT& rc;
  // The default handling, for the messages the dialog leaves alone.
  LRESULT Default() const;
  // The id of the control a WM_COMMAND reports clicked (Enter is OK's, Escape
  // Cancel's); 0 for any other message.
  int Clicked() const { return message == WM_COMMAND && HIWORD(wparam) == 0 ? LOWORD(wparam) : 0; }
};

// The window procedure of a dialog whose state record is a `State`: `handle`
// answers each message once the record is there; before it is, the default
// handling does, and a message for a window whose client area cannot be read
// gets 0.
template <typename State, LRESULT (*handle)(const DialogMessage<State>&)>
LRESULT CALLBACK dialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

enum class Control { kField, kHiddenField, kEchoField, kOK, kButton };
// A child control of `parent` with the frame's styles for its kind and `font`.
HWND makeControl(HWND parent, Control kind, std::string_view cls, std::string_view text, int x, int y, int width,
                 int height, int id, HFONT font);
inline HWND makeField(HWND parent, Control kind, int x, int y, int width, int height, int id, HFONT font) {
  return makeControl(parent, kind, "Edit", "", x, y, width, height, id, font);
}
inline HWND makeButton(HWND parent, Control kind, std::string_view text, int x, int y, int id, HFONT font,
                       int width = 80, int height = 25) {
  return makeControl(parent, kind, "button", text, x, y, width, height, id, font);
}

// Paints with `font` selected between BeginPaint and EndPaint; the previous
// font is selected back.
template <typename Draw>
void paint(HWND window, HFONT font, Draw draw);
void drawText(HDC dc, std::string_view text, RECT rect, UINT format);
// Tests: `hook` sees every text that drawText paints, with its device context
// (the font selected), rectangle and format, before it is drawn (null: none).
using DrawTextHook = void (*)(HDC dc, std::string_view text, const RECT& rect, UINT format);
void SetDrawTextHookForTest(DrawTextHook hook);
void drawTextEx(HDC dc, std::string_view text, RECT rect, UINT format);

// OK and Cancel at the bottom right of the client area `rc`.
void okAndCancel(HWND window, const RECT& rc, HFONT font, HWND& ok, HWND& cancel);
// WM_CLOSE and Cancel set `done` and destroy the window; true when handled.
bool endsDialog(HWND window, UINT message, WPARAM wparam, bool& done);

// The frame's steps for a dialog whose state has `font` and `dlgDone`:
// register, make the font, create, run, destroy, delete the font. False when
// the dialog could not be shown.
template <typename State>
bool showDialog(ATOM& atom, std::string_view cls, WNDPROC proc, std::string_view title, int width, int height,
                HINSTANCE instance, State& state, bool withIcon = true,
                std::string_view registerLog = "Failed to register dialog class: %v\n");

// The icon the classes carry (SetProgramIcon).
HICON programIcon();

}  // namespace zelvo::winagent::dialogs::internal

#include "zelvo-agent-windows/dialogs/frame_templates_internal.h"
