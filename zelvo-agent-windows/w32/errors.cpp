/*
 * Turns Windows error codes into Error values carrying the system's message text, and converts
 * between UTF-8 and UTF-16. ErrorOf builds a fresh Error with the hex code appended. LastError
 * hands out one cached Error per code, which lives for the rest of the process.
 */
#include <map>
#include <mutex>

#include "lib/base/format.h"
#include "lib/utils/utf16/utf16.h"
#include "zelvo-agent-windows/w32/bindings_internal.h"
#include "zelvo-agent-windows/w32/w32.h"

namespace zelvo::w32 {

const Error& ErrFileNotFound() {
  static const Error err("File not found");
  return err;
}

const Error& ErrComboBox() {
  static const Error err("CB_ERR");
  return err;
}

std::string ErrorToString(DWORD code) {
  wchar_t buf[256];
  const DWORD n = internal::CallOr(internal::Proc_FormatMessageW(), DWORD{0}, DWORD{FORMAT_MESSAGE_FROM_SYSTEM},
                                   static_cast<const void*>(nullptr), code, DWORD{0}, static_cast<LPWSTR>(buf),
                                   DWORD{256}, static_cast<va_list*>(nullptr));
  // Without the system's text the code itself is shown; asking the system
  // again about its own failure could fail the same way.
  if (n == 0) return Format("Windows error 0x%x", static_cast<unsigned>(code));
  // Text ending in a carriage return and line feed comes back without them, and so does any other
  // leading or trailing whitespace.
  std::string text = FromWide(std::wstring_view(buf, n));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

Error ErrorOf(DWORD code) {
  // File-not-found maps to the shared ErrFileNotFound, so callers can compare against it. Other
  // codes read like "<text> (0xea)" for code 234.
  if (code == ERROR_FILE_NOT_FOUND) return ErrFileNotFound();
  return Error(Format("%s (0x%x)", ErrorToString(code), static_cast<unsigned>(code)));
}

const Error& LastError(DWORD code) {
  static std::mutex mu;
  static std::map<DWORD, Error> errors;
  std::lock_guard lock(mu);
  auto it = errors.find(code);
  // Entries are never removed and map nodes do not move, so the returned reference stays valid.
  // Unlike ErrorOf, this text has no hex code and file-not-found is not mapped.
  if (it == errors.end()) it = errors.emplace(code, Error(ErrorToString(code))).first;
  return it->second;
}

Result<std::wstring> ToWide(std::string_view text) {
  auto units = utf16::Encode(text);
  if (!units) return Fail(units.error());
  // The closing NUL stays out of the string; c_str() supplies it.
  return std::wstring(units->begin(), units->end() - 1);
}

std::string FromWide(std::wstring_view units) {
  std::u16string u(units.begin(), units.end());
  return utf16::Decode(u);
}

std::string WCharPtrToString(const wchar_t* p) {
  if (p == nullptr) return {};
  return FromWide(std::wstring_view(p));
}

}  // namespace zelvo::w32
