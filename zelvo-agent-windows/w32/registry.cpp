/*
 * Wraps registry calls so they take and return UTF-8 and report failures as Error values. Each
 * call goes through a pointer bound by name, with ERROR_PROC_NOT_FOUND as the fallback status
 * handed to CallOr. Names are converted by wideArg and statuses by check, which goes through
 * ErrorOf, so a missing key or value fails with ErrFileNotFound. Enumeration reports its end with
 * an empty name rather than an error. String reads are capped by a fixed buffer, while binary
 * reads grow theirs.
 */
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {
namespace {

using internal::CallOr;

// A status code as an outcome.
Status check(LSTATUS code) {
  if (code != ERROR_SUCCESS) return Fail(ErrorOf(static_cast<DWORD>(code)));
  return {};
}

// The UTF-16 form of a name, or none for the empty name when `emptyIsNone`.
struct WideArg {
  std::wstring text;
  bool none = false;
  // A none argument passes nullptr; otherwise this is a pointer into text, valid only while this
  // WideArg lives.
  const wchar_t* get() const { return none ? nullptr : text.c_str(); }
};

Result<WideArg> wideArg(std::string_view text, bool emptyIsNone) {
  auto w = ToWide(text);
  if (!w) return Fail(w.error());
  // Only callers passing emptyIsNone turn "" into nullptr. These are the class of RegCreateKeyEx
  // and the value name of RegDeleteValue, where a null name means the default value.
  return WideArg{std::move(*w), emptyIsNone && text.empty()};
}

// 1024 bytes hold 512 UTF-16 units, so a string value of at most 511 characters plus its closing
// NUL fits; a longer one fails with ERROR_MORE_DATA.
constexpr DWORD kStringBufferBytes = 1024;

// RegGetValueW into `buf`; `size` in and out.
LSTATUS getValue(HKEY key, const WideArg& subkey, const WideArg& name, DWORD flags, void* buf, DWORD& size) {
  return CallOr(internal::Proc_RegGetValueW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, subkey.get(), name.get(), flags,
                static_cast<LPDWORD>(nullptr), buf, &size);
}

Status setValue(HKEY key, std::string_view name, DWORD type, const void* data, DWORD size) {
  auto n = wideArg(name, false);
  if (!n) return Fail(n.error());
  return check(CallOr(internal::Proc_RegSetValueExW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, n->get(), DWORD{0}, type,
                      static_cast<const BYTE*>(data), size));
}

}  // namespace

Result<HKEY> RegOpenKeyExW(HKEY key, std::string_view subkey, DWORD options, REGSAM access) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  HKEY out = nullptr;
  auto st = check(
      CallOr(internal::Proc_RegOpenKeyExW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, s->get(), options, access, &out));
  if (!st) return Fail(st.error());
  return out;
}

Result<HKEY> RegCreateKeyEx(HKEY key, std::string_view subkey, DWORD reserved, std::string_view cls, DWORD options,
                            REGSAM access, SECURITY_ATTRIBUTES* sa, DWORD* disposition) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  auto c = wideArg(cls, true);
  if (!c) return Fail(c.error());
  HKEY out = nullptr;
  // The API declares the class as writable, hence the const_cast.
  auto st = check(CallOr(internal::Proc_RegCreateKeyExW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, s->get(), reserved,
                         const_cast<LPWSTR>(c->get()), options, access, sa, &out, disposition));
  if (!st) return Fail(st.error());
  return out;
}

Status RegCloseKey(HKEY key) { return check(CallOr(internal::Proc_RegCloseKey(), LSTATUS{ERROR_PROC_NOT_FOUND}, key)); }

Status RegDeleteValue(HKEY key, std::string_view name) {
  auto n = wideArg(name, true);
  if (!n) return Fail(n.error());
  return check(CallOr(internal::Proc_RegDeleteValueW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, n->get()));
}

Status RegDeleteTreeW(HKEY key, std::string_view subkey) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  return check(CallOr(internal::Proc_RegDeleteTreeW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, s->get()));
}

Result<std::string> RegGetValueString(HKEY key, std::string_view subkey, std::string_view name) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  auto n = wideArg(name, false);
  if (!n) return Fail(n.error());
  wchar_t buf[kStringBufferBytes / sizeof(wchar_t)];
  DWORD size = kStringBufferBytes;
  // RRF_RT_REG_SZ makes a value of another type fail instead of being read as text, as the DWORD
  // case in the tests shows.
  auto st = check(getValue(key, *s, *n, RRF_RT_REG_SZ, buf, size));
  if (!st) return Fail(st.error());
  // `size` comes back in bytes and is turned into a count of UTF-16 units.
  return FromWide(std::wstring_view(buf, size / sizeof(wchar_t)));
}

Result<std::vector<uint8_t>> RegGetValueData(HKEY key, std::string_view subkey, std::string_view name) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  auto n = wideArg(name, false);
  if (!n) return Fail(n.error());
  std::vector<uint8_t> buf(kStringBufferBytes);
  // The value may grow between the calls; each "more data" answer reports the
  // size it needs now.
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    const LSTATUS code = getValue(key, *s, *n, RRF_RT_REG_BINARY, buf.data(), size);
    if (code == ERROR_MORE_DATA) {
      // Grow to the reported size, or double when the report is no larger. For example, a
      // 3000-byte value first answers 3000, the buffer becomes 3000 bytes, and the second call
      // succeeds.
      buf.resize(size > buf.size() ? size : buf.size() * 2);
      continue;
    }
    if (code != ERROR_SUCCESS) return Fail(ErrorOf(static_cast<DWORD>(code)));
    // Shrink to the bytes actually read; a zero-length value gives an empty vector.
    buf.resize(size);
    return buf;
  }
}

Result<uint32_t> RegGetValueDWord(HKEY key, std::string_view subkey, std::string_view name) {
  auto s = wideArg(subkey, false);
  if (!s) return Fail(s.error());
  auto n = wideArg(name, false);
  if (!n) return Fail(n.error());
  DWORD value = 0;
  DWORD size = sizeof(value);
  auto st = check(getValue(key, *s, *n, RRF_RT_REG_DWORD, &value, size));
  if (!st) return Fail(st.error());
  return value;
}

Status RegSetValueString(HKEY key, std::string_view name, std::string_view text) {
  auto w = ToWide(text);
  if (!w) return Fail(w.error());
  // The size counts the closing NUL, in bytes, so "x" is stored as 4 bytes.
  return setValue(key, name, REG_SZ, w->c_str(), static_cast<DWORD>((w->size() + 1) * sizeof(wchar_t)));
}

Status RegSetValueData(HKEY key, std::string_view name, const std::vector<uint8_t>& data) {
  return setValue(key, name, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

Status RegSetValueDWord(HKEY key, std::string_view name, uint32_t value) {
  const DWORD v = value;
  return setValue(key, name, REG_DWORD, &v, sizeof(v));
}

Result<std::string> RegEnumKeyExW(HKEY key, DWORD index) {
  std::wstring buf(65536, L'\0');
  DWORD len = static_cast<DWORD>(buf.size());
  const LSTATUS code = CallOr(internal::Proc_RegEnumKeyExW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, index, buf.data(),
                              &len, static_cast<LPDWORD>(nullptr), static_cast<LPWSTR>(nullptr),
                              static_cast<LPDWORD>(nullptr), static_cast<PFILETIME>(nullptr));
  // The end of enumeration reads as an empty name rather than an error.
  if (code == ERROR_NO_MORE_ITEMS) return std::string();
  if (code != ERROR_SUCCESS) return Fail(ErrorOf(static_cast<DWORD>(code)));
  return FromWide(std::wstring_view(buf.data(), len));
}

Result<RegValueInfo> RegEnumValueW(HKEY key, DWORD index) {
  std::wstring buf(32767, L'\0');
  DWORD len = static_cast<DWORD>(buf.size());
  DWORD type = 0;
  const LSTATUS code =
      CallOr(internal::Proc_RegEnumValueW(), LSTATUS{ERROR_PROC_NOT_FOUND}, key, index, buf.data(), &len,
             static_cast<LPDWORD>(nullptr), &type, static_cast<LPBYTE>(nullptr), static_cast<LPDWORD>(nullptr));
  // Past the last value the result is an empty name with type 0, which the tests use as the stop
  // signal.
  if (code == ERROR_NO_MORE_ITEMS) return RegValueInfo{};
  if (code != ERROR_SUCCESS) return Fail(ErrorOf(static_cast<DWORD>(code)));
  return RegValueInfo{FromWide(std::wstring_view(buf.data(), len)), type};
}

}  // namespace zelvo::w32
