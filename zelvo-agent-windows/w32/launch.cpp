#include <optional>

#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {
namespace {

using internal::CallOr;

std::unexpected<Error> lastError() { return Fail(LastError(::GetLastError())); }

}  // namespace

BOOL IsWindow(HWND window) { return CallOr(internal::Proc_IsWindow(), BOOL{FALSE}, window); }

Result<std::string> GetEnvironmentVariable(std::string_view name) {
  auto n = ToWide(name);
  if (!n) return Fail(n.error());
  std::wstring buf(256, L'\0');
  for (;;) {
    // An empty value also gives 0, with no error set.
    ::SetLastError(ERROR_SUCCESS);
    // The value may grow between the calls; each answer too small for it
    // reports the size it needs now.
    const DWORD got = CallOr(internal::Proc_GetEnvironmentVariableW(), DWORD{0}, n->c_str(), buf.data(),
                             static_cast<DWORD>(buf.size()));
    if (got == 0) return ::GetLastError() == ERROR_SUCCESS ? Result<std::string>(std::string()) : lastError();
    if (got < buf.size()) return FromWide(std::wstring_view(buf.data(), got));
    buf.resize(got + 1);
  }
}

Result<std::string> SearchPath(std::string_view path, std::string_view program) {
  // No folder to look in finds nothing: an empty search path would let the
  // system choose its own.
  if (path.empty()) return Fail(LastError(ERROR_FILE_NOT_FOUND));
  auto folders = ToWide(path);
  if (!folders) return Fail(folders.error());
  auto name = ToWide(program);
  if (!name) return Fail(name.error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = CallOr(internal::Proc_SearchPathW(), DWORD{0}, folders->c_str(), name->c_str(), L".exe",
                           static_cast<DWORD>(buf.size()), buf.data(), static_cast<LPWSTR*>(nullptr));
    if (n == 0) return lastError();
    if (n < buf.size()) return FromWide(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

Result<PROCESS_INFORMATION> CreateProcess(std::string_view application, std::string_view commandLine) {
  auto app = ToWide(application);
  if (!app) return Fail(app.error());
  auto line = ToWide(commandLine);
  if (!line) return Fail(line.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line buffer must be writable; the environment is inherited.
  if (!CallOr(internal::Proc_CreateProcessW(), BOOL{FALSE}, app->c_str(), line->data(),
              static_cast<LPSECURITY_ATTRIBUTES>(nullptr), static_cast<LPSECURITY_ATTRIBUTES>(nullptr), FALSE,
              DWORD{CREATE_UNICODE_ENVIRONMENT}, static_cast<LPVOID>(nullptr), static_cast<LPCWSTR>(nullptr), &si,
              &pi)) {
    return lastError();
  }
  return pi;
}

Result<DWORD> WaitServingMessages(HANDLE process) {
  std::optional<MSG> quitMessage;
  for (;;) {
    // After a quit message only the process is waited for; the message is
    // posted again for the program's main loop once the launch is over.
    const DWORD r = CallOr(internal::Proc_MsgWaitForMultipleObjects(), DWORD{WAIT_FAILED}, DWORD{1}, &process, FALSE,
                           DWORD{INFINITE}, DWORD{quitMessage ? 0u : QS_ALLINPUT});
    if (r == WAIT_OBJECT_0) break;
    if (r != WAIT_OBJECT_0 + 1) return lastError();
    MSG msg{};
    while (!quitMessage && PeekMessage(msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quitMessage = msg;
        break;
      }
      TranslateMessage(msg);
      DispatchMessageW(msg);
    }
  }
  if (quitMessage) (void)PostMessage(nullptr, WM_QUIT, quitMessage->wParam, quitMessage->lParam);
  DWORD code = 0;
  if (!CallOr(internal::Proc_GetExitCodeProcess(), BOOL{FALSE}, process, &code)) return lastError();
  return code;
}

}  // namespace zelvo::w32
