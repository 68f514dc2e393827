/*
 * Resolves Windows API functions by name at run time from DLLs loaded only out of the system
 * directory, and caches each module handle and each function pointer after first use.
 * SystemLibrary maps a Library to its module and Lookup finds a symbol in it. The macro-generated
 * Proc_ getters call Lookup once and keep the result. The window-long getters can be made to
 * return nullptr for tests without losing their cached pointer.
 */
#include <atomic>
#include <mutex>

#include "zelvo-agent-windows/w32/bindings_internal.h"

namespace zelvo::w32::internal {
namespace {

const wchar_t* libraryName(Library lib) {
  switch (lib) {
    case Library::kAdvapi32:
      return L"advapi32.dll";
    case Library::kGdi32:
      return L"gdi32.dll";
    case Library::kKernel32:
      return L"kernel32.dll";
    case Library::kShell32:
      return L"shell32.dll";
    case Library::kUser32:
      return L"user32.dll";
    case Library::kCrypt32:
      return L"crypt32.dll";
    case Library::kCryptui:
      return L"cryptui.dll";
  }
  return L"";
}

// The module cache is indexed by the Library value itself, so this size must cover every
// enumerator.
constexpr int kLibraries = 7;

template <typename Fn>
Fn asFunction(void* p) {
  return reinterpret_cast<Fn>(p);
}

// Set only through HideWindowLongPtrForTest.
std::atomic<bool> hideWindowLongPtr{false};

}  // namespace

HMODULE SystemLibrary(Library lib) {
  // Loaded once each; a library that failed to load is tried again next time,
  // so the last error always belongs to the call that asked.
  static std::atomic<HMODULE> modules[kLibraries] = {};
  auto& slot = modules[static_cast<int>(lib)];
  if (HMODULE m = slot.load(std::memory_order_acquire)) return m;
  HMODULE m = ::LoadLibraryExW(libraryName(lib), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m != nullptr) slot.store(m, std::memory_order_release);
  return m;
}

void* Lookup(Library lib, const char* name) {
  HMODULE m = SystemLibrary(lib);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(m, name));
}

// The static is initialised once, so a lookup that fails here stays nullptr for the rest of the
// process, even though SystemLibrary would retry the load.
#define ZELVO_W32_DEFINE(lib, name)                                                    \
  decltype(&::name) Proc_##name() {                                                    \
    static const auto fn = asFunction<decltype(&::name)>(Lookup(Library::lib, #name)); \
    return fn;                                                                         \
  }
ZELVO_W32_FUNCTIONS(ZELVO_W32_DEFINE)
#undef ZELVO_W32_DEFINE

GetWindowLongPtrFn ProcGetWindowLongPtrW() {
  static const auto fn = asFunction<GetWindowLongPtrFn>(Lookup(Library::kUser32, "GetWindowLongPtrW"));
  return hideWindowLongPtr.load() ? nullptr : fn;
}

SetWindowLongPtrFn ProcSetWindowLongPtrW() {
  static const auto fn = asFunction<SetWindowLongPtrFn>(Lookup(Library::kUser32, "SetWindowLongPtrW"));
  return hideWindowLongPtr.load() ? nullptr : fn;
}

void HideWindowLongPtrForTest(bool hide) { hideWindowLongPtr.store(hide); }

}  // namespace zelvo::w32::internal
