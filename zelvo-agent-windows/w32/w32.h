#pragma once
// The Windows agent's layer over the system: registry, security, process,
// memory, window, menu, tray and painting functions, with the system's
// failures turned into Error values. Every system function is bound by name
// at its first call (see bindings_internal.h). Texts are UTF-8 here and UTF-16
// towards the system; a text that holds a NUL is refused before any call.
// The layer keeps no state besides the bindings; the agent calls it from its
// window thread only.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
// clang-format on

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

// The agent's own wrappers carry these names; the system headers' text-width
// macros would otherwise rename them.
#undef AppendMenu
#undef ConvertSidToStringSid
#undef CreateFont
#undef CreateWindowEx
#undef DrawText
#undef DrawTextEx
#undef FindWindow
#undef GetEnvironmentVariable
#undef GetMessage
#undef GetModuleHandle
#undef LoadIcon
#undef MessageBox
#undef OpenFileMapping
#undef PeekMessage
#undef PostMessage
#undef RegCreateKeyEx
#undef RegDeleteValue
#undef RegisterClassEx
#undef SearchPath
#undef SetEntriesInAcl
#undef SetWindowText
#undef Shell_NotifyIcon

namespace zelvo::w32 {

// ---- Errors ----

// "File not found": the one value for the system code ERROR_FILE_NOT_FOUND.
const Error& ErrFileNotFound();
// "CB_ERR": a combo-box message failed.
const Error& ErrComboBox();

// The error of a status code: ErrFileNotFound for 2, otherwise a new error
// "<system text> (0x<code>)".
Error ErrorOf(DWORD code);
// The error of a failed call's last error: one value per code, made at first
// use, whose text is the system's message for it.
const Error& LastError(DWORD code);
// The system's message for `code`, trimmed; "Windows error 0x<code>" when
// the system has none.
std::string ErrorToString(DWORD code);

// ---- Text ----

// UTF-8 to UTF-16 with the closing NUL; ErrNulInText for a text with a NUL.
Result<std::wstring> ToWide(std::string_view text);
// The UTF-16 units from `p` up to the first NUL, as UTF-8; null gives "".
std::string WCharPtrToString(const wchar_t* p);
// A buffer of units up to its first NUL (whole when it has none), as UTF-8.
std::string FromWide(std::wstring_view units);

// ---- SIDs ----

// A reference to a SID that the system or the agent allocated; it frees
// nothing itself (the owner of the memory does).
class SID {
 public:
  SID() = default;
  explicit SID(PSID p) : p_(p) {}
  PSID Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The text form S-1-...; "(none)" when the system cannot convert it.
  std::string String() const;
  // True when EqualSid says so.
  bool Equal(const SID& other) const;
  // A copy in LocalAlloc memory that the caller owns (freed with LocalFree).
  Result<SID> Copy() const;

 private:
  PSID p_ = nullptr;
};

// ---- Registry (status-code functions) ----

Result<HKEY> RegOpenKeyExW(HKEY key, std::string_view subkey, DWORD options, REGSAM access);
// An empty class is passed as none.
Result<HKEY> RegCreateKeyEx(HKEY key, std::string_view subkey, DWORD reserved, std::string_view cls, DWORD options,
                            REGSAM access, SECURITY_ATTRIBUTES* sa, DWORD* disposition);
Status RegCloseKey(HKEY key);
// An empty name deletes the key's default value.
Status RegDeleteValue(HKEY key, std::string_view name);
Status RegDeleteTreeW(HKEY key, std::string_view subkey);
// At most 511 characters: a longer value fails with ERROR_MORE_DATA (0xea).
Result<std::string> RegGetValueString(HKEY key, std::string_view subkey, std::string_view name);
// The value's stored bytes, whatever their number.
Result<std::vector<uint8_t>> RegGetValueData(HKEY key, std::string_view subkey, std::string_view name);
Result<uint32_t> RegGetValueDWord(HKEY key, std::string_view subkey, std::string_view name);
Status RegSetValueString(HKEY key, std::string_view name, std::string_view text);
Status RegSetValueData(HKEY key, std::string_view name, const std::vector<uint8_t>& data);
Status RegSetValueDWord(HKEY key, std::string_view name, uint32_t value);
// The name of subkey `index`; "" past the last one.
Result<std::string> RegEnumKeyExW(HKEY key, DWORD index);
struct RegValueInfo {
  std::string name;
  DWORD type = 0;
};
// The name and type of value `index`; "" and 0 past the last one.
Result<RegValueInfo> RegEnumValueW(HKEY key, DWORD index);

// ---- Security, process and memory ----

Status GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                       PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// The new list is LocalAlloc memory of the caller's; an empty entry list is passed as none.
Result<PACL> SetEntriesInAcl(std::vector<EXPLICIT_ACCESS_W>& entries, PACL old);
Status SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl,
                       PACL sacl);
// The SID belongs to the caller (freed with FreeSid).
Result<SID> AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD s0, DWORD s1,
                                     DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7);
void FreeSid(const SID& sid);
Result<std::string> ConvertSidToStringSid(const SID& sid);
Result<HANDLE> OpenProcessToken(HANDLE process, DWORD access);

// The result of GetTokenInformation: the class asked for, the record and the
// LocalAlloc buffer that holds it (the caller frees it with LocalFree).
struct TokenInfo {
  TOKEN_INFORMATION_CLASS InfoClass = TokenUser;
  const TOKEN_USER* Info = nullptr;
  HLOCAL Buffer = nullptr;
};
// Only TokenUser is supported.
Result<TokenInfo> GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls);

Result<HANDLE> OpenProcess(DWORD access, bool inherit, DWORD pid);
Status CloseHandle(HANDLE handle);
// An empty name gives the program's own module.
Result<HMODULE> GetModuleHandle(std::string_view name);
Result<HLOCAL> LocalAlloc(UINT flags, size_t size);
Status LocalFree(HLOCAL memory);
Result<HANDLE> OpenFileMapping(DWORD access, bool inherit, std::string_view name);
Result<void*> MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t size);
// The region of pages that `address` lies in.
Result<MEMORY_BASIC_INFORMATION> VirtualQuery(const void* address);
Status UnmapViewOfFile(const void* address);

// ---- Windows, menus, tray and painting ----

Result<int> MessageBox(HWND owner, std::string_view text, std::string_view title, UINT flags);
Result<HWND> FindWindow(std::string_view cls, std::string_view title);
Result<ATOM> RegisterClassEx(const WNDCLASSEXW& wc);
Result<HWND> CreateWindowEx(DWORD exStyle, std::string_view cls, std::string_view title, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
void ShowWindow(HWND window, int command);
Result<HWND> SetFocus(HWND window);
Status SetWindowText(HWND window, std::string_view text);
std::string WindowText(HWND window);
Result<LONG_PTR> GetWindowPtr(HWND window, int index);
struct SetWindowPtrResult {
  LONG_PTR previous = 0;
  DWORD lastError = 0;
};
SetWindowPtrResult SetWindowPtr(HWND window, int index, LONG_PTR value);
Result<RECT> GetClientRect(HWND window);
Status InvalidateRect(HWND window, const RECT* rect, bool erase);
Status PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// False for the quit message.
Result<bool> GetMessage(MSG& msg, HWND window, UINT first, UINT last);
bool PeekMessage(MSG& msg, HWND window, UINT first, UINT last, UINT remove);
Status AppendMenu(HMENU menu, UINT flags, UINT_PTR id, std::string_view text);
Status SetMenuDefaultItem(HMENU menu, UINT item, bool byPosition);
Result<UINT> GetMenuDefaultItem(HMENU menu, bool byPosition, UINT flags);
// With TPM_RETURNCMD the chosen command (0 for none) and no failure.
Result<int> TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect);
Result<bool> Shell_NotifyIcon(DWORD command, NOTIFYICONDATAW& data);
Result<HICON> LoadIcon(HINSTANCE instance, WORD resource);
Result<HCURSOR> LoadCursorResource(WORD id);
Status DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT frame, HBRUSH brush, UINT flags);
int DrawText(HDC dc, std::string_view text, int count, RECT& rect, UINT format);
int DrawTextEx(HDC dc, std::string_view text, int count, RECT& rect, UINT format);
void EndPaint(HWND window, const PAINTSTRUCT& paint);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeOut, DWORD charset, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                 DWORD pitchAndFamily, std::string_view face);
bool DeleteObject(HGDIOBJ object);

// RECT's extent.
inline LONG Width(const RECT& r) { return r.right - r.left; }
inline LONG Height(const RECT& r) { return r.bottom - r.top; }

// ---- Combo boxes (CB_ERR gives ErrComboBox) ----

Result<int> GetComboBoxSelectedItem(HWND box);
Result<int> GetComboBoxItemValueLength(HWND box, int index);
Result<std::string> GetComboBoxItemValue(HWND box, int index);
Result<std::string> GetComboBoxSelectedItemValue(HWND box);

// ---- Functions called through their bindings without a wrapper ----
// A function the system lacks gives 0 (or none) with ERROR_PROC_NOT_FOUND.

HMENU CreatePopupMenu();
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL DestroyWindow(HWND window);
LRESULT DispatchMessageW(const MSG& msg);
BOOL TranslateMessage(const MSG& msg);
void PostQuitMessage(int code);
BOOL GetCursorPos(POINT& point);
BOOL SetForegroundWindow(HWND window);
BOOL UpdateWindow(HWND window);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
HDC BeginPaint(HWND window, PAINTSTRUCT& paint);
BOOL IsDialogMessageW(HWND dialog, MSG& msg);
BOOL WaitMessage();
int GetSystemMetrics(int index);
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL EqualSid(PSID a, PSID b);
BOOL IsWindow(HWND window);

// ---- Processes (launch.cpp) ----

// The value of the environment variable `name`; a missing one fails with
// ERROR_ENVVAR_NOT_FOUND's error.
Result<std::string> GetEnvironmentVariable(std::string_view name);
// The full path of `program` found in the folders of `path` (a PATH value:
// folders separated by ';') and nowhere else; ".exe" is added when the name
// has no extension. A name with a folder is taken as it is.
Result<std::string> SearchPath(std::string_view path, std::string_view program);
// Starts `application` with the command line `commandLine` (its first word
// the program as the user wrote it) and a copy of this process's environment.
Result<PROCESS_INFORMATION> CreateProcess(std::string_view application, std::string_view commandLine);
// Waits for `process` to end while dispatching this thread's messages, so
// that its windows keep answering; gives the exit status.
Result<DWORD> WaitServingMessages(HANDLE process);

}  // namespace zelvo::w32
