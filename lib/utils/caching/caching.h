#pragma once
// The process-wide notification status text that services add to their
// status replies. Thread-safe.

#include <string>

namespace zelvo::caching {

// The current text (empty unless something set it), read under the caching lock.
std::string NotificationStatusText();
void SetNotificationStatusText(std::string text);

}  // namespace zelvo::caching
