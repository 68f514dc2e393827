/*
 * Runs test steps from a thread timer. A timer set with no window calls tick whenever the thread's
 * message loop dispatches WM_TIMER, so steps run inside a dialog's modal loop. Each Script maps
 * its timer id to itself in a process-wide map; tick runs the next step, and after the last one
 * counts idle ticks, failing the test and posting WM_CLOSE to this process's dialogs at the 100th.
 * Window and Item find dialogs and controls; SetText, Click and Key simulate input.
 */
#include "zelvo-agent-windows/dialogs/testing/script.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zelvo::winagent::dialogs::testing {
namespace {

// Created on first use; tick finds its Script here because the timer callback gets only the id.
std::map<UINT_PTR, Script*>& scripts() {
  static std::map<UINT_PTR, Script*> m;
  return m;
}

// Ticks after the last step before the script gives up on the dialogs.
constexpr int kIdleTicksAllowed = 100;

std::wstring wide(std::string_view s) {
  // UTF-8 never yields more UTF-16 units than bytes, so twice the length plus one suffices; a
  // failed conversion returns 0 and leaves an empty string.
  std::wstring w(s.size() * 2 + 1, L'\0');
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  w.resize(static_cast<size_t>(n));
  return w;
}

BOOL CALLBACK closeOwn(HWND w, LPARAM) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  wchar_t cls[64] = {};
  ::GetClassNameW(w, cls, 64);
  // Closes only windows of this process whose class carries the dialogs' prefix.
  if (pid == ::GetCurrentProcessId() && std::wstring(cls).starts_with(L"ZelvoVantic")) {
    ::PostMessageW(w, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

Script::Script(std::vector<Step> steps, UINT tickMs) : steps_(std::move(steps)) {
  timer_ = ::SetTimer(nullptr, 0, tickMs, &Script::tick);
  scripts()[timer_] = this;
}

Script::~Script() {
  ::KillTimer(nullptr, timer_);
  scripts().erase(timer_);
}

void CALLBACK Script::tick(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = scripts().find(id);
  if (it == scripts().end()) return;
  Script* s = it->second;
  if (s->next_ < s->steps_.size()) {
    // The step may run a nested loop; the index moves first.
    Step& step = s->steps_[s->next_++];
    step();
    return;
  }
  // Equality fires once, at the 100th idle tick; later ticks only count.
  if (++s->idleTicks_ == kIdleTicksAllowed) {
    ADD_FAILURE() << "a dialog stayed open after the script's last step";
    ::EnumWindows(closeOwn, 0);
  }
}

// The first visible window of class cls owned by this process, or null.
HWND Window(const wchar_t* cls) {
  // Other test processes may show a dialog of the same class at the same time.
  for (HWND w = ::FindWindowExW(nullptr, nullptr, cls, nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, cls, nullptr)) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) return w;
  }
  return nullptr;
}

HWND Item(const wchar_t* cls, int id) {
  HWND w = Window(cls);
  HWND item = w ? ::GetDlgItem(w, id) : nullptr;
  // A missing control fails the test but still returns null.
  EXPECT_NE(item, nullptr) << "no control " << id;
  return item;
}

void SetText(const wchar_t* cls, int id, std::string_view text) {
  std::wstring w = wide(text);
  ::SendMessageW(Item(cls, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
}

// Posted rather than sent, so the click runs in the dialog's loop after the step returns.
void Click(const wchar_t* cls, int id) { ::PostMessageW(Item(cls, id), BM_CLICK, 0, 0); }

// Key-down sends a repeat count of 1; key-up adds the previous-state bit 30 and the transition bit
// 31.
void Key(const wchar_t* cls, int id, WPARAM key) {
  HWND item = Item(cls, id);
  ::SetFocus(item);
  ::PostMessageW(item, WM_KEYDOWN, key, 1);
  ::PostMessageW(item, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

// GetGuiResources with GR_GDIOBJECTS gives this process's count of GDI objects in use.
DWORD GdiObjects() { return ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS); }

}  // namespace zelvo::winagent::dialogs::testing
