#pragma once
// How the daemon ends, and what start-up fixes for that end: the exit step
// and the private directory.
//
// Exit() may be called from any task at once (the signal task, the command
// waiter, a failing start-up); the first caller runs the exit step, removes
// the private directory and ends the process, later callers wait for that end.

#include <string>

#include "lib/base/diaglog.h"

namespace zelvo::daemon {

// Runs the exit step (when one was set), removes the private temporary
// directory (when one was made) with everything in it, then ends the process
// with `status` without waiting for other tasks.
[[noreturn]] void Exit(int status);

// Logs the text (shown only in debug mode), then Exit(1).
template <typename... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) {
  diag::Printf(fmt, args...);
  Exit(1);
}

// The private directory that Exit() removes; empty when none was made.
void SetPrivateDir(std::string dir);

// What Exit() runs first, holding the process lock, so that the end of the
// process cuts no work short that must finish whole; start-up sets it.
void SetExitStep(void (*step)());

}  // namespace zelvo::daemon
