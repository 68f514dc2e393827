#pragma once
// Leveled logging of the library code. Error and fatal lines are written at
// every level as "[LABEL] <location><message>\n" through the diagnostic log;
// the location ("file.cpp:120 ") appears only at level DEBUG. The level comes
// from SSH_LOG_LEVEL (DEBUG, INFO, WARNING, ERROR; default WARNING).

#include <source_location>
#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace zelvo::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// A format text together with the place it was written at.
struct FormatAt {
  template <typename S>
  FormatAt(const S& f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

// Sets the level for the exact names "DEBUG", "INFO", "WARNING" and "ERROR";
// any other text leaves it unchanged.
void SetLoggingLevel(std::string_view name);
Level GetLoggingLevel();
std::string GetServiceName();

// Resets the level to WARNING and then reads SSH_LOG_LEVEL. Runs once at
// start-up on its own; programs and tests may call it again.
void Init();

// Whether Errorf writes its lines (the default). The Windows agent turns
// them off; its fatal lines are still written.
void SetErrorLinesWritten(bool written);

// Installs a hook that Fatalf runs before the process ends (one at a time).
void SetPreExitHook(void (*hook)());

// The whole line for a label, location and message; no date prefix.
std::string FormatLine(std::string_view label, const std::source_location& loc, std::string_view message);
void WriteLine(std::string_view label, const std::source_location& loc, std::string_view message);
[[noreturn]] void Exit();

template <typename... Args>
void Errorf(FormatAt f, const Args&... args) {
  WriteLine("ERROR", f.loc, Format(f.fmt, args...));
}

// Writes a FATAL line, then ends the process with status 1 (after the pre-exit hook).
template <typename... Args>
[[noreturn]] void Fatalf(FormatAt f, const Args&... args) {
  WriteLine("FATAL", f.loc, Format(f.fmt, args...));
  Exit();
}

}  // namespace zelvo::logging
