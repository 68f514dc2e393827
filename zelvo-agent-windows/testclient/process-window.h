#pragma once
// For test programs: a top-level window of one class that one process made.
// Other test processes open windows of the same classes at the same time, so
// a search by class alone may find theirs.

#include <windows.h>

#include <string>

namespace zelvo::winagent::testing {

// None when process `pid` has no such window (with `visibleOnly`, no visible one).
inline HWND ProcessWindow(DWORD pid, const std::wstring& cls, bool visibleOnly) {
  struct Search {
    DWORD pid;
    const std::wstring* cls;
    bool visibleOnly;
    HWND found;
  } search{pid, &cls, visibleOnly, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t name[128] = {};
        if (owner != s->pid || (s->visibleOnly && !IsWindowVisible(w)) || !GetClassNameW(w, name, 128) ||
            *s->cls != name) {
          return TRUE;
        }
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace zelvo::winagent::testing
