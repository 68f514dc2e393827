#pragma once
// Drives a dialog from inside its own modal loop: a thread timer of the test
// thread runs one step per tick, so the steps post and send messages to the
// dialog's controls while the loop under test dispatches them. A script that
// outlives its steps closes any dialog still open after a bound, so a test
// that waits on a dialog which ignored its input fails instead of hanging.

// clang-format off
#include <windows.h>
// clang-format on

#include <functional>
#include <string_view>
#include <vector>

namespace zelvo::winagent::dialogs::testing {

class Script {
 public:
  using Step = std::function<void()>;
  explicit Script(std::vector<Step> steps, UINT tickMs = 40);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  // Steps not run yet.
  size_t Remaining() const { return steps_.size() - next_; }

 private:
  static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD);
  std::vector<Step> steps_;
  size_t next_ = 0;
  int idleTicks_ = 0;
  UINT_PTR timer_ = 0;
};

// The visible top-level window of `cls` of this process, or null.
HWND Window(const wchar_t* cls);
HWND Item(const wchar_t* cls, int id);
void SetText(const wchar_t* cls, int id, std::string_view text);
void Click(const wchar_t* cls, int id);
// A key press delivered to the control, as the keyboard would.
void Key(const wchar_t* cls, int id, WPARAM key);
// The number of GDI objects the process holds.
DWORD GdiObjects();

}  // namespace zelvo::winagent::dialogs::testing
