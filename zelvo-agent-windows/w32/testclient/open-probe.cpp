// Test peer: another process of the same user that tries to open a process.
// Usage: open-probe <pid> <access mask in hex>. Exit status 0 when the open
// succeeded, otherwise the system's error code of the failure.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 100;
  const auto pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const auto access = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 16));
  HANDLE h = ::OpenProcess(access, FALSE, pid);
  if (h == nullptr) return static_cast<int>(::GetLastError());
  ::CloseHandle(h);
  return 0;
}
