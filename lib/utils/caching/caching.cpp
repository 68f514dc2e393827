/*
 * Holds one process-wide string behind a mutex. Both are function-local statics, and the getter
 * returns a copy taken under the lock.
 */
#include "lib/utils/caching/caching.h"

#include <mutex>

namespace zelvo::caching {
namespace {

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

std::string& Text() {
  static std::string text;
  return text;
}

}  // namespace

std::string NotificationStatusText() {
  std::lock_guard lock(Lock());
  return Text();
}

void SetNotificationStatusText(std::string text) {
  std::lock_guard lock(Lock());
  Text() = std::move(text);
}

}  // namespace zelvo::caching
