#include "lib/base/diaglog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "lib/base/escape.h"

namespace zelvo::diag {
namespace {

std::atomic<bool> g_discard{false};
std::mutex g_write_mu;

}  // namespace

void SetDiscard(bool discard) { g_discard.store(discard, std::memory_order_relaxed); }

bool Discarding() { return g_discard.load(std::memory_order_relaxed); }

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

namespace {

void write(std::string line) {
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_write_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // One call writes at most 1 GiB: some runtimes take the size as a 32-bit count.
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, size_t{1} << 30));
    ssize_t n = ::write(STDERR_FILENO, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write to standard error is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Print(std::string_view text) {
  if (Discarding()) return;
  // Lines carry outside text (server and proxy errors, request targets):
  // whatever in it would drive the terminal the log is read on, or start a
  // line that looks like the daemon's own, is escaped.
  write(TimePrefix() + EscapeLine(text));
}

void PrintLines(std::string_view text) {
  if (Discarding()) return;
  write(TimePrefix() + EscapeText(text));
}

}  // namespace zelvo::diag
