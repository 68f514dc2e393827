// Answers a dialog of another process for tests, as a person would: waits for
// a visible top-level window of the given class, then either types each text
// into the control numbered 100, 101, ... and presses OK, or, without texts,
// closes the window (a cancel).
//
//   zelvo-dialog-driver CLASS [TEXT]...
//
// Prints "answered" and ends with status 0 once the window took the answer,
// 1 when no such window showed within 60 s, 2 for bad arguments.

#include <windows.h>

#include <cstdio>
#include <string>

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

HWND waitForWindow(const std::wstring& window_class) {
  for (int i = 0; i < 600; ++i) {
    HWND w = FindWindowW(window_class.c_str(), nullptr);
    if (w && IsWindowVisible(w)) return w;
    Sleep(100);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: zelvo-dialog-driver CLASS [TEXT]...\n", stderr);
    return 2;
  }
  HWND dialog = waitForWindow(wide(argv[1]));
  if (!dialog) {
    std::printf("no visible window of class %s\n", argv[1]);
    return 1;
  }
  if (argc == 2) {
    SendMessageW(dialog, WM_CLOSE, 0, 0);
  } else {
    for (int i = 2; i < argc; ++i) {
      HWND field = GetDlgItem(dialog, kFirstField + i - 2);
      if (!field) {
        std::printf("no control %d\n", kFirstField + i - 2);
        return 1;
      }
      const std::wstring text = wide(argv[i]);
      SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(kOK, BN_CLICKED), 0);
  }
  std::puts("answered");
  return 0;
}
