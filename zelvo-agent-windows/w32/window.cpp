/*
 * Wraps Win32 window, message-loop, menu, tray-icon, icon, painting, font and combo-box calls so
 * that callers pass UTF-8 strings and get typed results. Each wrapper converts its string_view
 * arguments with ToWide and fails before making any call if a conversion fails. It then calls the
 * wide entry point from the matching internal::Proc_* through CallOr, passing a default as
 * CallOr's second argument. Wrappers that return Result or Status turn the API's failure value
 * into an Error built from GetLastError right after the call. The plain wrappers at the end hand
 * back the raw return value.
 */
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {
namespace {

using internal::CallOr;

// Must run straight after the failing call, because later Win32 calls overwrite the thread's
// last-error code and an unrelated code could be reported.
std::unexpected<Error> lastError() { return Fail(LastError(::GetLastError())); }

// Adapts the many Win32 calls whose BOOL result is nonzero on success to Status; a zero result
// carries the last-error code.
Status nonZero(BOOL ok) {
  if (!ok) return lastError();
  return {};
}

}  // namespace

// Returns the id of the pressed button. 0 is both MessageBoxW's failure value and the CallOr
// default here, so either case becomes the last error. Text and title are converted first, so a
// bad encoding in either fails before any box is shown.
Result<int> MessageBox(HWND owner, std::string_view text, std::string_view title, UINT flags) {
  auto t = ToWide(text);
  if (!t) return Fail(t.error());
  auto c = ToWide(title);
  if (!c) return Fail(c.error());
  const int r = CallOr(internal::Proc_MessageBoxW(), 0, owner, t->c_str(), c->c_str(), flags);
  if (r == 0) return lastError();
  return r;
}

// Both strings are passed as wide C strings, so an empty class or title goes to FindWindowW as an
// empty string, not a null pointer; a null result becomes the last error.
Result<HWND> FindWindow(std::string_view cls, std::string_view title) {
  auto c = ToWide(cls);
  if (!c) return Fail(c.error());
  auto t = ToWide(title);
  if (!t) return Fail(t.error());
  HWND w = CallOr(internal::Proc_FindWindowW(), HWND{nullptr}, c->c_str(), t->c_str());
  if (w == nullptr) return lastError();
  return w;
}

// RegisterClassExW returns the class atom, or 0 on failure; wc is passed by address for the
// duration of the call.
Result<ATOM> RegisterClassEx(const WNDCLASSEXW& wc) {
  const ATOM a = CallOr(internal::Proc_RegisterClassExW(), ATOM{0}, &wc);
  if (a == 0) return lastError();
  return a;
}

// Converts the class name and title, then forwards every style, geometry and ownership argument
// unchanged, with param as the creation parameter; a null window becomes the last error.
Result<HWND> CreateWindowEx(DWORD exStyle, std::string_view cls, std::string_view title, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  auto c = ToWide(cls);
  if (!c) return Fail(c.error());
  auto t = ToWide(title);
  if (!t) return Fail(t.error());
  HWND w = CallOr(internal::Proc_CreateWindowExW(), HWND{nullptr}, exStyle, c->c_str(), t->c_str(), style, x, y, width,
                  height, parent, menu, instance, param);
  if (w == nullptr) return lastError();
  return w;
}

// ShowWindow's BOOL tells whether the window was visible before, not whether the call succeeded,
// so it is dropped.
void ShowWindow(HWND window, int command) { CallOr(internal::Proc_ShowWindow(), BOOL{FALSE}, window, command); }

Result<HWND> SetFocus(HWND window) {
  HWND prev = CallOr(internal::Proc_SetFocus(), HWND{nullptr}, window);
  if (prev == nullptr) return lastError();
  return prev;
}

Status SetWindowText(HWND window, std::string_view text) {
  auto t = ToWide(text);
  if (!t) return Fail(t.error());
  return nonZero(CallOr(internal::Proc_SetWindowTextW(), BOOL{FALSE}, window, t->c_str()));
}

// Reads the length first, then sizes the buffer one unit larger for the closing NUL, and converts
// only the n units GetWindowTextW reports copying. Example: for the title "abc", len is 3, buf
// holds 4 units, n is 3 and "abc" comes back. An empty title or a failing length call yields an
// empty string with no error.
std::string WindowText(HWND window) {
  const int len = CallOr(internal::Proc_GetWindowTextLengthW(), 0, window);
  if (len <= 0) return {};
  std::wstring buf(static_cast<size_t>(len) + 1, L'\0');
  const int n = CallOr(internal::Proc_GetWindowTextW(), 0, window, buf.data(), len + 1);
  return FromWide(std::wstring_view(buf.data(), n < 0 ? 0 : static_cast<size_t>(n)));
}

// Uses GetWindowLongPtrW when it resolves, otherwise GetWindowLongW, whose LONG result widens into
// LONG_PTR; a zero value is reported as the last error.
Result<LONG_PTR> GetWindowPtr(HWND window, int index) {
  LONG_PTR v;
  if (auto fn = internal::ProcGetWindowLongPtrW()) {
    v = fn(window, index);
  } else {
    v = CallOr(internal::Proc_GetWindowLongW(), LONG{0}, window, index);
  }
  if (v == 0) return lastError();
  return v;
}

// Picks its entry point like GetWindowPtr; on the SetWindowLongW path the value is narrowed to
// LONG. Returns the previous value together with the error code read right after the call.
SetWindowPtrResult SetWindowPtr(HWND window, int index, LONG_PTR value) {
  // The earlier value may be 0 by right: the caller reads the last error to tell.
  ::SetLastError(ERROR_SUCCESS);
  LONG_PTR prev;
  if (auto fn = internal::ProcSetWindowLongPtrW()) {
    prev = fn(window, index, value);
  } else {
    prev = CallOr(internal::Proc_SetWindowLongW(), LONG{0}, window, index, static_cast<LONG>(value));
  }
  return {prev, ::GetLastError()};
}

// r is zero-initialized so nothing indeterminate is returned; client coordinates put the top-left
// corner at 0,0.
Result<RECT> GetClientRect(HWND window) {
  RECT r{};
  if (!CallOr(internal::Proc_GetClientRect(), BOOL{FALSE}, window, &r)) return lastError();
  return r;
}

// A null rect asks for the whole client area; erase becomes a BOOL for the call.
Status InvalidateRect(HWND window, const RECT* rect, bool erase) {
  return nonZero(CallOr(internal::Proc_InvalidateRect(), BOOL{FALSE}, window, rect, BOOL{erase}));
}

Status PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return nonZero(CallOr(internal::Proc_PostMessageW(), BOOL{FALSE}, window, message, wparam, lparam));
}

// GetMessageW returns -1 on error, 0 when WM_QUIT is retrieved and nonzero otherwise; the CallOr
// default of -1 takes the error path. A false result tells the caller's loop to stop.
Result<bool> GetMessage(MSG& msg, HWND window, UINT first, UINT last) {
  const BOOL r = CallOr(internal::Proc_GetMessageW(), BOOL{-1}, &msg, window, first, last);
  if (r == -1) return lastError();
  return r != 0;
}

// Nonzero means a message was placed in msg; remove carries the PM_ flags that decide whether it
// leaves the queue. No error is ever reported.
bool PeekMessage(MSG& msg, HWND window, UINT first, UINT last, UINT remove) {
  return CallOr(internal::Proc_PeekMessageW(), BOOL{FALSE}, &msg, window, first, last, remove) != 0;
}

Status AppendMenu(HMENU menu, UINT flags, UINT_PTR id, std::string_view text) {
  auto t = ToWide(text);
  if (!t) return Fail(t.error());
  return nonZero(CallOr(internal::Proc_AppendMenuW(), BOOL{FALSE}, menu, flags, id, t->c_str()));
}

// byPosition decides whether item is a position or a command id; the bool becomes UINT 0 or 1.
Status SetMenuDefaultItem(HMENU menu, UINT item, bool byPosition) {
  return nonZero(CallOr(internal::Proc_SetMenuDefaultItem(), BOOL{FALSE}, menu, item, UINT{byPosition}));
}

// (UINT)-1 is returned both when the menu has no default item and on failure, and the CallOr
// default matches it; either case is reported as the last error.
Result<UINT> GetMenuDefaultItem(HMENU menu, bool byPosition, UINT flags) {
  const UINT r = CallOr(internal::Proc_GetMenuDefaultItem(), static_cast<UINT>(-1), menu, UINT{byPosition}, flags);
  if (r == static_cast<UINT>(-1)) return lastError();
  return r;
}

// With TPM_RETURNCMD the result is the chosen command id, 0 when the menu is dismissed, and it is
// returned without an error check. Otherwise nonzero means success and the wrapper returns 1.
Result<int> TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect) {
  const BOOL r = CallOr(internal::Proc_TrackPopupMenu(), BOOL{FALSE}, menu, flags, x, y, reserved, window, rect);
  if (flags & TPM_RETURNCMD) return r;
  if (r == 0) return lastError();
  return 1;
}

// The result is true whenever it is not an error; data is passed by address so the shell can read
// it during the call.
Result<bool> Shell_NotifyIcon(DWORD command, NOTIFYICONDATAW& data) {
  if (!CallOr(internal::Proc_Shell_NotifyIconW(), BOOL{FALSE}, command, &data)) return lastError();
  return true;
}

// resource is an integer id, turned into a resource name with MAKEINTRESOURCEW.
Result<HICON> LoadIcon(HINSTANCE instance, WORD resource) {
  HICON i = CallOr(internal::Proc_LoadIconW(), HICON{nullptr}, instance, MAKEINTRESOURCEW(resource));
  if (i == nullptr) return lastError();
  return i;
}

// A null instance makes LoadCursorW look id up among the predefined system cursors.
Result<HCURSOR> LoadCursorResource(WORD id) {
  HCURSOR c = CallOr(internal::Proc_LoadCursorW(), HCURSOR{nullptr}, HINSTANCE{nullptr}, MAKEINTRESOURCEW(id));
  if (c == nullptr) return lastError();
  return c;
}

Status DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT frame, HBRUSH brush, UINT flags) {
  return nonZero(CallOr(internal::Proc_DrawIconEx(), BOOL{FALSE}, dc, x, y, icon, width, height, frame, brush, flags));
}

// count goes to DrawTextW unchanged, so it counts UTF-16 units of the converted text, with -1
// meaning up to the NUL. A conversion failure returns 0, the same value DrawTextW returns on
// failure.
int DrawText(HDC dc, std::string_view text, int count, RECT& rect, UINT format) {
  auto t = ToWide(text);
  if (!t) return 0;
  return CallOr(internal::Proc_DrawTextW(), 0, dc, t->c_str(), count, &rect, format);
}

// DrawTextExW takes a non-const buffer, hence data() rather than c_str(); no DRAWTEXTPARAMS are
// passed.
int DrawTextEx(HDC dc, std::string_view text, int count, RECT& rect, UINT format) {
  auto t = ToWide(text);
  if (!t) return 0;
  return CallOr(internal::Proc_DrawTextExW(), 0, dc, t->data(), count, &rect, format,
                static_cast<LPDRAWTEXTPARAMS>(nullptr));
}

// paint must be the structure filled by the matching BeginPaint; EndPaint's result is ignored.
void EndPaint(HWND window, const PAINTSTRUCT& paint) { CallOr(internal::Proc_EndPaint(), BOOL{FALSE}, window, &paint); }

// A face name that cannot be converted returns nullptr, like CreateFontW's own failure, so callers
// test a single value. The font goes to the caller, to be released with DeleteObject.
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeOut, DWORD charset, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                 DWORD pitchAndFamily, std::string_view face) {
  auto f = ToWide(face);
  if (!f) return nullptr;
  return CallOr(internal::Proc_CreateFontW(), HFONT{nullptr}, height, width, escapement, orientation, weight, italic,
                underline, strikeOut, charset, outPrecision, clipPrecision, quality, pitchAndFamily, f->c_str());
}

bool DeleteObject(HGDIOBJ object) { return CallOr(internal::Proc_DeleteObject(), BOOL{FALSE}, object) != 0; }

// CB_GETCURSEL gives the zero-based index of the selection, or CB_ERR when nothing is selected;
// that case becomes ErrComboBox, not a last-error code.
Result<int> GetComboBoxSelectedItem(HWND box) {
  const LRESULT r = w32::SendMessageW(box, CB_GETCURSEL, 0, 0);
  if (r == CB_ERR) return Fail(ErrComboBox());
  return static_cast<int>(r);
}

// The length counts characters without the closing NUL; CB_ERR, returned for an index out of
// range, becomes ErrComboBox.
Result<int> GetComboBoxItemValueLength(HWND box, int index) {
  const LRESULT r = w32::SendMessageW(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (r == CB_ERR) return Fail(ErrComboBox());
  return static_cast<int>(r);
}

// Asks for the length first so the buffer is sized to the item.
Result<std::string> GetComboBoxItemValue(HWND box, int index) {
  auto len = GetComboBoxItemValueLength(box, index);
  if (!len) return Fail(len.error());
  // One unit more than the reported length: the closing NUL.
  std::wstring buf(static_cast<size_t>(*len) + 1, L'\0');
  const LRESULT r =
      w32::SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data()));
  if (r == CB_ERR) return Fail(ErrComboBox());
  return FromWide(buf);
}

// Any failure to get the selection is reported as ErrComboBox, replacing the inner error.
Result<std::string> GetComboBoxSelectedItemValue(HWND box) {
  auto index = GetComboBoxSelectedItem(box);
  if (!index) return Fail(ErrComboBox());
  return GetComboBoxItemValue(box, *index);
}

// CreatePopupMenu and the wrappers below return the raw Win32 result with no Error; callers check
// it themselves.
HMENU CreatePopupMenu() { return CallOr(internal::Proc_CreatePopupMenu(), HMENU{nullptr}); }
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return CallOr(internal::Proc_DefWindowProcW(), LRESULT{0}, window, message, wparam, lparam);
}
BOOL DestroyWindow(HWND window) { return CallOr(internal::Proc_DestroyWindow(), BOOL{FALSE}, window); }
LRESULT DispatchMessageW(const MSG& msg) { return CallOr(internal::Proc_DispatchMessageW(), LRESULT{0}, &msg); }
BOOL TranslateMessage(const MSG& msg) { return CallOr(internal::Proc_TranslateMessage(), BOOL{FALSE}, &msg); }
// Calls PostQuitMessage only when its entry point resolves and does nothing otherwise, since there
// is no result to default.
void PostQuitMessage(int code) {
  if (auto fn = internal::Proc_PostQuitMessage()) fn(code);
}
BOOL GetCursorPos(POINT& point) { return CallOr(internal::Proc_GetCursorPos(), BOOL{FALSE}, &point); }
BOOL SetForegroundWindow(HWND window) { return CallOr(internal::Proc_SetForegroundWindow(), BOOL{FALSE}, window); }
BOOL UpdateWindow(HWND window) { return CallOr(internal::Proc_UpdateWindow(), BOOL{FALSE}, window); }
// The combo-box helpers call this through w32::, so their messages go through the same resolved
// entry point.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return CallOr(internal::Proc_SendMessageW(), LRESULT{0}, window, message, wparam, lparam);
}
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  return CallOr(internal::Proc_SelectObject(), HGDIOBJ{nullptr}, dc, object);
}
HDC BeginPaint(HWND window, PAINTSTRUCT& paint) {
  return CallOr(internal::Proc_BeginPaint(), HDC{nullptr}, window, &paint);
}
BOOL IsDialogMessageW(HWND dialog, MSG& msg) {
  return CallOr(internal::Proc_IsDialogMessageW(), BOOL{FALSE}, dialog, &msg);
}
BOOL WaitMessage() { return CallOr(internal::Proc_WaitMessage(), BOOL{FALSE}); }
int GetSystemMetrics(int index) { return CallOr(internal::Proc_GetSystemMetrics(), 0, index); }

}  // namespace zelvo::w32
