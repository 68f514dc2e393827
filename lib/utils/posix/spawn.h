#pragma once
// Child programs: one posix_spawn set-up (argument vector, no shell), the
// wait through interruptions and Go's text of a wait status.
//
// No state; every function may run on any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/posix/io.h"

namespace zelvo::posix {

// Where one of the child's standard descriptors comes from.
constexpr int kInherit = -1;
constexpr int kDevNull = -2;

struct SpawnOptions {
  explicit SpawnOptions(std::vector<std::string> args) : argv(std::move(args)) {}

  std::vector<std::string> argv;
  // The program to run; empty: argv[0].
  std::string file;
  // The child's environment; none: this process's.
  std::optional<std::vector<std::string>> env;
  // A name without "/" is looked up on PATH.
  bool searchPath = true;
  // The child starts with no signal blocked and these at their default
  // actions (every signal with `allSignalsDefault`).
  std::vector<int> defaultSignals;
  bool allSignalsDefault = false;
  // The child's descriptors 0, 1 and 2: kInherit, kDevNull or one of ours.
  int stdinFd = kInherit;
  int stdoutFd = kInherit;
  int stderrFd = kInherit;
  // Closes every other descriptor from 3 on in the child.
  bool closeFrom3 = false;
  // The child leads a new process group, so that one signal to the group
  // reaches whatever the child starts in turn.
  bool newProcessGroup = false;
};

// Starts the child: its process id, or the failure ("spawn" for the set-up,
// "fork/exec" for the start itself, with the program as the file).
SysResult<pid_t> Spawn(const SpawnOptions& options);

// Waits for `pid` only, through interruptions: its wait status, or errno.
std::expected<int, int> WaitFor(pid_t pid);

// Go's text of a wait status that is not a clean exit: "exit status 3",
// "signal: killed", or "wait status N" for anything else.
std::string WaitStatusText(int status);

// The error for a program name that is not on PATH.
Error NotFoundInPath(std::string_view file);

}  // namespace zelvo::posix
