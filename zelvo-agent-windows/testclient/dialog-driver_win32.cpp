// Answers a dialog of the agent for tests, as a person would: waits for a
// visible top-level window of the given class that the process of the
// "Pageant" window made, types each text into the control numbered 100, 101,
// ..., picks the item TEXT of each combo box that -select ID:TEXT names, and
// presses a button (OK unless -press names another).
// Without texts, selections or -press it closes the window (a cancel).
// -command first posts that menu command to the agent window, which opens
// the dialog.
//
//   zelvo-dialog-driver [-command N] [-select ID:TEXT]... [-press ID] CLASS [TEXT]...
//
// Prints "answered" and ends with status 0 once the window took the answer,
// 1 when a window or control was not found (the dialog within 60 s), 2 for
// bad arguments.

#include "zelvo-agent-windows/testclient/process-window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kFirstField = 100;
constexpr int kOK = 1;

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

// A visible top-level window of the class that the agent's process made.
HWND agentDialog(const std::wstring& window_class) {
  DWORD agent = 0;
  if (HWND w = FindWindowW(L"Pageant", L"Pageant")) GetWindowThreadProcessId(w, &agent);
  return zelvo::winagent::testing::ProcessWindow(agent, window_class, true);
}

HWND waitForWindow(const std::wstring& window_class) {
  for (int i = 0; i < 600; ++i) {
    if (HWND w = agentDialog(window_class)) return w;
    Sleep(100);
  }
  return nullptr;
}

[[noreturn]] void usage() {
  std::fputs("usage: zelvo-dialog-driver [-command N] [-select ID:TEXT]... [-press ID] CLASS [TEXT]...\n", stderr);
  std::exit(2);
}

int number(const char* text, char stop = '\0', const char** rest = nullptr) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 0);
  if (end == text || *end != stop || n < 0 || n > 0xFFFF) usage();
  if (rest) *rest = end + 1;
  return static_cast<int>(n);
}

HWND control(HWND dialog, int id) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) {
    std::printf("no control %d\n", id);
    std::exit(1);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int command = -1, press = -1;
  std::vector<std::pair<int, std::wstring>> selects;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (std::strcmp(argv[i], "-command") == 0) {
      command = number(argv[i + 1]);
    } else if (std::strcmp(argv[i], "-select") == 0) {
      const char* index = nullptr;
      const int id = number(argv[i + 1], ':', &index);
      selects.emplace_back(id, wide(index));
    } else if (std::strcmp(argv[i], "-press") == 0) {
      press = number(argv[i + 1]);
    } else {
      usage();
    }
  }
  if (i >= argc) usage();
  if (command >= 0) {
    HWND agent = FindWindowW(L"Pageant", L"Pageant");
    if (!agent) {
      std::puts("no agent window");
      return 1;
    }
    PostMessageW(agent, WM_COMMAND, static_cast<WPARAM>(command), 0);
  }
  HWND dialog = waitForWindow(wide(argv[i]));
  if (!dialog) {
    std::printf("no visible window of class %s\n", argv[i]);
    return 1;
  }
  const int texts = argc - i - 1;
  if (texts == 0 && selects.empty() && press < 0) {
    SendMessageW(dialog, WM_CLOSE, 0, 0);
  } else {
    for (int t = 0; t < texts; ++t) {
      const std::wstring text = wide(argv[i + 1 + t]);
      SendMessageW(control(dialog, kFirstField + t), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    // Each pick is told to the dialog as the combo box itself would.
    for (const auto& [id, item] : selects) {
      HWND box = control(dialog, id);
      const LRESULT index = SendMessageW(box, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(item.c_str()));
      if (index == CB_ERR) {
        std::printf("no item %ls in control %d\n", item.c_str(), id);
        return 1;
      }
      SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
    }
    // Posted: the button may start work that outlasts this program's wait.
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(press >= 0 ? press : kOK, BN_CLICKED), 0);
  }
  std::puts("answered");
  return 0;
}
