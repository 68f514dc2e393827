#pragma once
// Running the external single-sign-on program, the one child process of the
// request authorizers.
//
// The program is started directly (never through a shell) with the argument
// vector {program, "-config", config}, the caller's environment and working
// directory, standard input and error on /dev/null and no other inherited
// descriptor, an empty signal mask and default signal dispositions. Safe to
// call from several threads at once; each call starts its own process and
// waits for that process alone.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zelvo::api {

// The most standard output the program may print.
inline constexpr size_t kSsoOutputLimit = 64 * 1024;

// Finds `name` as posix_spawnp would, except that a bare name found only
// through an empty or relative PATH entry is refused. A name with a "/" is
// taken as it is.
Result<std::string> LookPath(std::string_view name);

// Runs the program and returns its whole standard output. Failures:
// start-up errors, "exit status N", "signal: NAME", an output beyond
// kSsoOutputLimit (the program is then killed).
Result<std::string> RunSsoProgram(std::string_view program, std::string_view config);

}  // namespace zelvo::api
