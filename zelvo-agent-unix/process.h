#pragma once
// How the daemon ends, and the values that start-up fixes for the rest of the
// run.
//
// Exit() may be called from any task at once (the signal task, the command
// waiter, a failing start-up); the first caller removes the private directory
// and ends the process, later callers wait for that end.

#include <string>

#include "lib/base/diaglog.h"

namespace zelvo::daemon {

// Removes the private temporary directory (when one was made) with everything
// in it, then ends the process with `status` without waiting for other tasks.
[[noreturn]] void Exit(int status);

// Logs the text (shown only in debug mode), then Exit(1).
template <typename... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) {
  diag::Printf(fmt, args...);
  Exit(1);
}

// The private directory that Exit() removes; empty when none was made.
void SetPrivateDir(std::string dir);

// The AWS credentials file path; empty when the option could not be expanded,
// so every file operation on it fails.
void SetAWSCredentialsPath(std::string path);
const std::string& AWSCredentialsPath();

}  // namespace zelvo::daemon
