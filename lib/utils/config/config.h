#pragma once
// The process-wide lock that guards a service's shared configuration.

#include <shared_mutex>

namespace zelvo::config {

std::shared_mutex& ConfigLock();

}  // namespace zelvo::config
