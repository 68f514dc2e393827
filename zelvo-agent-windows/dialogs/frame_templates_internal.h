/*
 * The shared frame's template bodies. paint wraps drawing in BeginPaint and EndPaint with a font
 * selected and then restored. dialogProc finds the state record and client area and hands each
 * message to the dialog's handler. showDialog takes a dialog through registration, font, window
 * and loop.
 */
#pragma once
// The frame's template bodies (frame_internal.h).

#include "lib/base/diaglog.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::winagent::dialogs::internal {

template <typename Draw>
void paint(HWND window, HFONT font, Draw draw) {
  PAINTSTRUCT ps{};
  HDC dc = w32::BeginPaint(window, ps);
  // With no device context nothing is drawn and EndPaint is not called.
  if (dc == nullptr) return;
  HGDIOBJ old = w32::SelectObject(dc, font);
  draw(dc);
  w32::SelectObject(dc, old);
  w32::EndPaint(window, ps);
}

template <typename State>
LRESULT DialogMessage<State>::Default() const {
  return w32::DefWindowProcW(window, message, wparam, lparam);
}

template <typename State, LRESULT (*handle)(const DialogMessage<State>&)>
LRESULT CALLBACK dialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = static_cast<State*>(dialogState(window, message, lparam));
  // Messages that arrive before WM_CREATE stores the record (such as WM_NCCREATE) find no user
  // data and get the default handling.
  if (state == nullptr) return w32::DefWindowProcW(window, message, wparam, lparam);
  auto rc = w32::GetClientRect(window);
  if (!rc) return 0;
  return handle(DialogMessage<State>{window, message, wparam, lparam, *state, *rc});
}

template <typename State>
bool showDialog(ATOM& atom, std::string_view cls, WNDPROC proc, std::string_view title, int width, int height,
                HINSTANCE instance, State& state, bool withIcon, std::string_view registerLog) {
  if (!registerDialogClass(atom, cls, proc, withIcon, registerLog)) return false;
  // The font is made before the window because the WM_CREATE handlers give it to the controls they
  // make.
  state.font = makeFont(14);
  auto window = createDialog(cls, title, width, height, instance, &state);
  if (!window) {
    diag::Printf("Failed to create dialog: %s\n", window.error().Message());
    deleteFont(state.font);
    return false;
  }
  // runDialog destroys any window still alive before the font is deleted, so no control is left
  // holding a deleted font.
  runDialog(*window, state.dlgDone);
  deleteFont(state.font);
  return true;
}

}  // namespace zelvo::winagent::dialogs::internal
