#pragma once
// The zelvo-agent program. Its main() only calls Main, so that a test
// program can run the same daemon with a hook of its own installed first.

namespace zelvo::daemon {

// Runs the daemon with the program's arguments; returns only for a status of
// the option parser, every other end leaves through Exit().
int Main(int argc, char** argv);

}  // namespace zelvo::daemon
