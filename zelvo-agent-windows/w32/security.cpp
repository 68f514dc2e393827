/*
 * Wraps the system's security, token, process, module, memory and file-mapping functions. Each
 * call goes through CallOr with the function's binding and a fallback value for when no binding
 * exists, and the raw result becomes a Result or Status. Functions that return a status code go
 * through check, which makes a new Error per failure. Functions that signal failure by their
 * return value read the thread's last error into LastError's single value per code. Memory handed
 * back, such as SID copies and token buffers, is LocalAlloc memory that the caller frees.
 */
#include "lib/base/format.h"
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {
namespace {

using internal::CallOr;

// ERROR_SUCCESS gives an empty Status; any other code gives a fresh ErrorOf value, for example 5
// becoming "<system text> (0x5)".
Status check(DWORD code) {
  if (code != ERROR_SUCCESS) return Fail(ErrorOf(code));
  return {};
}

// Reads the last error at once, so it must run before any other system call that could overwrite
// it.
std::unexpected<Error> lastError() { return Fail(LastError(::GetLastError())); }

}  // namespace

std::string SID::String() const {
  auto text = ConvertSidToStringSid(*this);
  // A SID without a text form is still printed: the agent goes on.
  if (!text) return "(none)";
  return *text;
}

// An unbound EqualSid falls back to FALSE, so every pair then compares unequal.
bool SID::Equal(const SID& other) const { return EqualSid(p_, other.p_) != 0; }

// The length comes from GetLengthSid, and LPTR makes the new block zero-filled before CopySid
// writes into it.
Result<SID> SID::Copy() const {
  const DWORD len = CallOr(internal::Proc_GetLengthSid(), DWORD{0}, p_);
  auto mem = LocalAlloc(LPTR, len);
  if (!mem) return Fail(mem.error());
  if (!CallOr(internal::Proc_CopySid(), BOOL{FALSE}, len, static_cast<PSID>(*mem), p_)) {
    // The code is saved before LocalFree, which may change the last error, so the reported failure
    // is CopySid's.
    const DWORD code = ::GetLastError();
    (void)w32::LocalFree(*mem);
    return Fail(LastError(code));
  }
  // The copy is caller-owned and is released with LocalFree, not FreeSid.
  return SID(static_cast<PSID>(*mem));
}

Status GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                       PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  return check(CallOr(internal::Proc_GetSecurityInfo(), DWORD{ERROR_PROC_NOT_FOUND}, handle, type, info, owner, group,
                      dacl, sacl, descriptor));
}

Result<PACL> SetEntriesInAcl(std::vector<EXPLICIT_ACCESS_W>& entries, PACL old) {
  PACL out = nullptr;
  // An empty vector passes a null pointer with count 0 instead of data(), whose value is
  // unspecified when empty.
  auto st = check(CallOr(internal::Proc_SetEntriesInAclW(), DWORD{ERROR_PROC_NOT_FOUND},
                         static_cast<ULONG>(entries.size()), entries.empty() ? nullptr : entries.data(), old, &out));
  if (!st) return Fail(st.error());
  return out;
}

Status SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl,
                       PACL sacl) {
  return check(CallOr(internal::Proc_SetSecurityInfo(), DWORD{ERROR_PROC_NOT_FOUND}, handle, type, info, owner, group,
                      dacl, sacl));
}

Result<SID> AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD s0, DWORD s1,
                                     DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7) {
  PSID out = nullptr;
  // Copied because the system function takes a non-const authority pointer. `count` says how many
  // of s0..s7 are used: count 1 with s0 = 0 under the world authority gives S-1-1-0.
  auto auth = authority;
  if (!CallOr(internal::Proc_AllocateAndInitializeSid(), BOOL{FALSE}, &auth, count, s0, s1, s2, s3, s4, s5, s6, s7,
              &out)) {
    return lastError();
  }
  return SID(out);
}

void FreeSid(const SID& sid) { CallOr(internal::Proc_FreeSid(), static_cast<PVOID>(nullptr), sid.Get()); }

Result<std::string> ConvertSidToStringSid(const SID& sid) {
  LPWSTR text = nullptr;
  // The UTF-16 text is allocated by the system, converted to UTF-8, then freed, and a failed free
  // is ignored.
  if (!CallOr(internal::Proc_ConvertSidToStringSidW(), BOOL{FALSE}, sid.Get(), &text)) return lastError();
  std::string out = WCharPtrToString(text);
  (void)w32::LocalFree(text);
  return out;
}

Result<HANDLE> OpenProcessToken(HANDLE process, DWORD access) {
  HANDLE token = nullptr;
  if (!CallOr(internal::Proc_OpenProcessToken(), BOOL{FALSE}, process, access, &token)) return lastError();
  return token;
}

Result<TokenInfo> GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  // First call, with no buffer and size 0, only learns the size. ERROR_INSUFFICIENT_BUFFER is the
  // expected failure, and any other code is returned.
  if (!CallOr(internal::Proc_GetTokenInformation(), BOOL{FALSE}, token, cls, static_cast<LPVOID>(nullptr), DWORD{0},
              &size)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return Fail(LastError(code));
  }
  auto buf = LocalAlloc(LPTR, size);
  if (!buf) return Fail(buf.error());
  // The class is checked after the allocation, so the buffer is freed here. TokenGroups (value 2)
  // yields "InfoClass 2 not implemented yet".
  if (cls != TokenUser) {
    (void)w32::LocalFree(*buf);
    return Fail(Format("InfoClass %d not implemented yet", static_cast<int>(cls)));
  }
  if (!CallOr(internal::Proc_GetTokenInformation(), BOOL{FALSE}, token, cls, static_cast<LPVOID>(*buf), size, &size)) {
    const DWORD code = ::GetLastError();
    (void)w32::LocalFree(*buf);
    return Fail(LastError(code));
  }
  // Info and Buffer point at the same block, and the caller frees Buffer.
  return TokenInfo{cls, static_cast<const TOKEN_USER*>(*buf), *buf};
}

Result<HANDLE> OpenProcess(DWORD access, bool inherit, DWORD pid) {
  HANDLE h = CallOr(internal::Proc_OpenProcess(), HANDLE{nullptr}, access, BOOL{inherit}, pid);
  if (h == nullptr) return lastError();
  return h;
}

Status CloseHandle(HANDLE handle) {
  if (!CallOr(internal::Proc_CloseHandle(), BOOL{FALSE}, handle)) return lastError();
  return {};
}

Result<HMODULE> GetModuleHandle(std::string_view name) {
  auto w = ToWide(name);
  if (!w) return Fail(w.error());
  // ToWide still runs for an empty name, but the empty name passes null, which selects the
  // program's own module.
  HMODULE m = CallOr(internal::Proc_GetModuleHandleW(), HMODULE{nullptr}, name.empty() ? nullptr : w->c_str());
  if (m == nullptr) return lastError();
  return m;
}

Result<HLOCAL> LocalAlloc(UINT flags, size_t size) {
  HLOCAL p = CallOr(internal::Proc_LocalAlloc(), HLOCAL{nullptr}, flags, size);
  if (p == nullptr) return lastError();
  return p;
}

Status LocalFree(HLOCAL memory) {
  // The system's LocalFree returns null on success and the handle on failure. The fallback returns
  // `memory` itself, so a missing binding counts as failure.
  if (CallOr(internal::Proc_LocalFree(), memory, memory) != nullptr) return lastError();
  return {};
}

Result<HANDLE> OpenFileMapping(DWORD access, bool inherit, std::string_view name) {
  auto w = ToWide(name);
  if (!w) return Fail(w.error());
  HANDLE h = CallOr(internal::Proc_OpenFileMappingW(), HANDLE{nullptr}, access, BOOL{inherit}, w->c_str());
  if (h == nullptr) return lastError();
  return h;
}

Result<void*> MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t size) {
  void* p = CallOr(internal::Proc_MapViewOfFile(), LPVOID{nullptr}, mapping, access, offsetHigh, offsetLow, size);
  if (p == nullptr) return lastError();
  return p;
}

Status UnmapViewOfFile(const void* address) {
  if (!CallOr(internal::Proc_UnmapViewOfFile(), BOOL{FALSE}, address)) return lastError();
  return {};
}

Result<MEMORY_BASIC_INFORMATION> VirtualQuery(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  // The call returns the bytes written, so anything short of the full structure, including 0, is a
  // failure.
  const SIZE_T n = CallOr(internal::Proc_VirtualQuery(), SIZE_T{0}, address, &info, sizeof info);
  if (n != sizeof info) return lastError();
  return info;
}

// Unbound fallbacks: a null process handle, process id 0, and EqualSid FALSE.
HANDLE GetCurrentProcess() { return CallOr(internal::Proc_GetCurrentProcess(), HANDLE{nullptr}); }
DWORD GetCurrentProcessId() { return CallOr(internal::Proc_GetCurrentProcessId(), DWORD{0}); }
BOOL EqualSid(PSID a, PSID b) { return CallOr(internal::Proc_EqualSid(), BOOL{FALSE}, a, b); }

}  // namespace zelvo::w32
