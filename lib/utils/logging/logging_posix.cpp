/*
 * Blocks SIGPIPE for the calling thread only, so writes into a closed pipe fail with an error
 * instead.
 */
#include <pthread.h>

#include <csignal>

#include "lib/utils/logging/logging_internal.h"

namespace zelvo::logging::internal {

void IgnoreBrokenPipe() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace zelvo::logging::internal
