/*
 * Does nothing here: this platform has no broken-pipe signal to block.
 */
#include "lib/utils/logging/logging_internal.h"

namespace zelvo::logging::internal {

void IgnoreBrokenPipe() {}

}  // namespace zelvo::logging::internal
