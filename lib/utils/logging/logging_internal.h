#pragma once
// Platform parts of the logging module.

namespace zelvo::logging::internal {

// Writing into a closed pipe from now on fails the write instead of ending
// the process by a signal (nothing to do where there is no such signal).
void IgnoreBrokenPipe();

}  // namespace zelvo::logging::internal
