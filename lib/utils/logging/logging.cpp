#include "lib/utils/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/diaglog.h"
#include "lib/rsyslog/rsyslog.h"
#include "lib/utils/logging/logging_internal.h"

namespace zelvo::logging {
namespace {

std::mutex g_mu;
Level g_level = Level::kWarning;
std::string g_service_name;
std::atomic<void (*)()> g_pre_exit{nullptr};
std::atomic<bool> g_error_lines{true};

// Reads the level before any program code runs.
const bool g_initialised = (Init(), true);

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetLoggingLevel(std::string_view name) {
  Level level;
  if (name == "DEBUG")
    level = Level::kDebug;
  else if (name == "INFO")
    level = Level::kInfo;
  else if (name == "WARNING")
    level = Level::kWarning;
  else if (name == "ERROR")
    level = Level::kError;
  else
    return;
  std::lock_guard lock(g_mu);
  g_level = level;
}

Level GetLoggingLevel() {
  std::lock_guard lock(g_mu);
  return g_level;
}

std::string GetServiceName() {
  std::lock_guard lock(g_mu);
  return g_service_name;
}

void Init() {
  {
    std::lock_guard lock(g_mu);
    g_level = Level::kWarning;
  }
  if (const char* env = std::getenv("SSH_LOG_LEVEL")) SetLoggingLevel(env);
}

void SetPreExitHook(void (*hook)()) { g_pre_exit.store(hook); }

void SetErrorLinesWritten(bool written) { g_error_lines.store(written); }

std::string FormatLine(std::string_view label, const std::source_location& loc, std::string_view message) {
  const Level level = GetLoggingLevel();
  const std::string_view file = loc.file_name() != nullptr ? BaseName(loc.file_name()) : std::string_view();
  const uint_least32_t line = file.empty() ? 0 : loc.line();
  if (file.empty() && rsyslog::GetShouldWeLogToStdout()) diag::Print("Failed to get information for logging.");
  std::string location;
  if (level == Level::kDebug) location = Format("%s%s:%d ", "", file, line);
  return Format("[%v] %s%v\n", label, location, message);
}

void WriteLine(std::string_view label, const std::source_location& loc, std::string_view message) {
  (void)g_initialised;
  if (label == "ERROR" && !g_error_lines.load()) return;
  const std::string line = FormatLine(label, loc, message);
  // Messages of the leveled log may hold a dump over lines of their own.
  if (rsyslog::GetShouldWeLogToStdout()) diag::PrintLines(line);
  rsyslog::ErrorEvent(GetServiceName(), line);
}

void Exit() {
  if (auto hook = g_pre_exit.load()) hook();
  // What the program already printed still goes out (a closed pipe must not
  // turn the exit into a signal death); _exit then skips the static
  // destructors, since other threads may still run.
  internal::IgnoreBrokenPipe();
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace zelvo::logging
