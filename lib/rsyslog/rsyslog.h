#pragma once
// The event hook of the leveled logging: an optional event writer and the
// switch that lets log lines reach the diagnostic log. No program installs a
// writer; the switch is on from start.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::rsyslog {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Alert(std::string_view m) = 0;
  virtual Status Close() = 0;
  virtual Status Crit(std::string_view m) = 0;
  virtual Status Debug(std::string_view m) = 0;
  virtual Status Emerg(std::string_view m) = 0;
  virtual Status Err(std::string_view m) = 0;
  virtual Status Info(std::string_view m) = 0;
  virtual Status Notice(std::string_view m) = 0;
  virtual Status Warning(std::string_view m) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> b) = 0;
};

// Installs (or with nullptr removes) the event writer.
void SetWriter(std::shared_ptr<Writer> writer);
// Whether log lines reach the diagnostic log.
bool GetShouldWeLogToStdout();
// With a writer installed, passes "%s %s" (service name, line) to its Err.
void ErrorEvent(std::string_view service_name, std::string_view line);

}  // namespace zelvo::rsyslog
