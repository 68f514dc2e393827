/*
 * Keeps the event writer and the stdout switch as globals under one mutex. ErrorEvent copies the
 * writer pointer under the lock and calls it outside, so a writer replaced meanwhile stays alive
 * for that call.
 */
#include "lib/rsyslog/rsyslog.h"

#include <mutex>

#include "lib/base/format.h"

namespace zelvo::rsyslog {
namespace {

std::mutex g_mu;
std::shared_ptr<Writer> g_writer;
bool g_log_to_stdout = true;

}  // namespace

void SetWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(g_mu);
  g_writer = std::move(writer);
}

bool GetShouldWeLogToStdout() {
  std::lock_guard lock(g_mu);
  return g_log_to_stdout;
}

void ErrorEvent(std::string_view service_name, std::string_view line) {
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lock(g_mu);
    writer = g_writer;
  }
  if (writer) (void)writer->Err(Format("%s %s", service_name, line));
}

}  // namespace zelvo::rsyslog
