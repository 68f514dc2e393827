#pragma once
// The start-up of the control program: options, version, usage, setenv, the
// agent connection and the dispatch of the command word.

#include "zelvo-agent-ctl/console.h"

namespace zelvo::ctl {

// Runs the program with its arguments (argv[0] included) on the console and
// returns the exit status.
int Main(int argc, const char* const* argv, Console& console);

}  // namespace zelvo::ctl
