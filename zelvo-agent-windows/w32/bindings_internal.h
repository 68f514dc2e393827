#pragma once
// The system functions of the binding layer, each bound by name the first time
// it is called, from a library loaded out of the system directory only. The
// program's import table names none of them: only LoadLibraryExW,
// GetProcAddress and the last-error pair are imported statically.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <cryptuiapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincrypt.h>
// clang-format on

namespace zelvo::w32::internal {

enum class Library { kAdvapi32, kGdi32, kKernel32, kShell32, kUser32, kCrypt32, kCryptui };

// The module of `lib`, loaded at first use; null (with the loader's last
// error set) when the system directory does not hold it.
HMODULE SystemLibrary(Library lib);

// The exported function `name` of `lib`, or null with the last error set.
void* Lookup(Library lib, const char* name);

// Every bound function: library and exported name.
#define ZELVO_W32_FUNCTIONS(X)              \
  X(kAdvapi32, GetSecurityInfo)             \
  X(kAdvapi32, SetEntriesInAclW)            \
  X(kAdvapi32, SetSecurityInfo)             \
  X(kAdvapi32, AllocateAndInitializeSid)    \
  X(kAdvapi32, ConvertSidToStringSidW)      \
  X(kAdvapi32, CopySid)                     \
  X(kAdvapi32, EqualSid)                    \
  X(kAdvapi32, FreeSid)                     \
  X(kAdvapi32, GetLengthSid)                \
  X(kAdvapi32, GetTokenInformation)         \
  X(kAdvapi32, OpenProcessToken)            \
  X(kAdvapi32, RegCloseKey)                 \
  X(kAdvapi32, RegCreateKeyExW)             \
  X(kAdvapi32, RegDeleteValueW)             \
  X(kAdvapi32, RegGetValueW)                \
  X(kAdvapi32, RegSetValueExW)              \
  X(kAdvapi32, RegOpenKeyExW)               \
  X(kAdvapi32, RegEnumKeyExW)               \
  X(kAdvapi32, RegEnumValueW)               \
  X(kAdvapi32, RegDeleteTreeW)              \
  X(kGdi32, CreateFontW)                    \
  X(kGdi32, DeleteObject)                   \
  X(kGdi32, SelectObject)                   \
  X(kKernel32, CloseHandle)                 \
  X(kKernel32, CreateProcessW)              \
  X(kKernel32, GetExitCodeProcess)          \
  X(kKernel32, SearchPathW)                 \
  X(kKernel32, GetEnvironmentVariableW)     \
  X(kKernel32, VirtualQuery)                \
  X(kKernel32, FormatMessageW)              \
  X(kKernel32, GetCurrentProcess)           \
  X(kKernel32, GetCurrentProcessId)         \
  X(kKernel32, GetModuleHandleW)            \
  X(kKernel32, LocalAlloc)                  \
  X(kKernel32, LocalFree)                   \
  X(kKernel32, MapViewOfFile)               \
  X(kKernel32, OpenFileMappingW)            \
  X(kKernel32, OpenProcess)                 \
  X(kKernel32, UnmapViewOfFile)             \
  X(kShell32, Shell_NotifyIconW)            \
  X(kUser32, AppendMenuW)                   \
  X(kUser32, BeginPaint)                    \
  X(kUser32, CreatePopupMenu)               \
  X(kUser32, CreateWindowExW)               \
  X(kUser32, DefWindowProcW)                \
  X(kUser32, DestroyWindow)                 \
  X(kUser32, DispatchMessageW)              \
  X(kUser32, DrawIconEx)                    \
  X(kUser32, DrawTextExW)                   \
  X(kUser32, DrawTextW)                     \
  X(kUser32, EndPaint)                      \
  X(kUser32, FindWindowW)                   \
  X(kUser32, GetClientRect)                 \
  X(kUser32, GetCursorPos)                  \
  X(kUser32, GetMenuDefaultItem)            \
  X(kUser32, GetMessageW)                   \
  X(kUser32, GetSystemMetrics)              \
  X(kUser32, GetWindowLongW)                \
  X(kUser32, GetWindowTextLengthW)          \
  X(kUser32, GetWindowTextW)                \
  X(kUser32, InvalidateRect)                \
  X(kUser32, IsDialogMessageW)              \
  X(kUser32, IsWindow)                      \
  X(kUser32, MsgWaitForMultipleObjects)     \
  X(kUser32, LoadCursorW)                   \
  X(kUser32, LoadIconW)                     \
  X(kUser32, MessageBoxW)                   \
  X(kUser32, PeekMessageW)                  \
  X(kUser32, PostMessageW)                  \
  X(kUser32, PostQuitMessage)               \
  X(kUser32, RegisterClassExW)              \
  X(kUser32, SendMessageW)                  \
  X(kUser32, SetFocus)                      \
  X(kUser32, SetForegroundWindow)           \
  X(kUser32, SetMenuDefaultItem)            \
  X(kUser32, SetWindowLongW)                \
  X(kUser32, SetWindowTextW)                \
  X(kUser32, ShowWindow)                    \
  X(kUser32, TrackPopupMenu)                \
  X(kUser32, TranslateMessage)              \
  X(kUser32, UpdateWindow)                  \
  X(kUser32, WaitMessage)                   \
  X(kCrypt32, CertCreateCertificateContext) \
  X(kCrypt32, CertFreeCertificateContext)   \
  X(kCryptui, CryptUIDlgViewContext)

// Proc_<name>() gives the bound function, or null when the system lacks it.
#define ZELVO_W32_DECLARE(lib, name) decltype(&::name) Proc_##name();
ZELVO_W32_FUNCTIONS(ZELVO_W32_DECLARE)
#undef ZELVO_W32_DECLARE

// The pointer-sized window-data pair is looked up separately: a system may
// lack it, and the wrappers then fall back to the 32-bit pair.
using GetWindowLongPtrFn = LONG_PTR(WINAPI*)(HWND, int);
using SetWindowLongPtrFn = LONG_PTR(WINAPI*)(HWND, int, LONG_PTR);
GetWindowLongPtrFn ProcGetWindowLongPtrW();
SetWindowLongPtrFn ProcSetWindowLongPtrW();
// Tests: pretend the system does not offer the pointer-sized pair.
void HideWindowLongPtrForTest(bool hide);

// Calls a bound function, or gives `fallback` with ERROR_PROC_NOT_FOUND as the
// last error when the system lacks it.
template <typename Fn, typename R, typename... Args>
R CallOr(Fn fn, R fallback, Args... args) {
  if (fn == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return fallback;
  }
  return fn(args...);
}

}  // namespace zelvo::w32::internal
