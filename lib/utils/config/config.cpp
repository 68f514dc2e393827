/*
 * Hands out one shared_mutex, a function-local static created on first call.
 */
#include "lib/utils/config/config.h"

namespace zelvo::config {

std::shared_mutex& ConfigLock() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace zelvo::config
