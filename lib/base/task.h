#pragma once
// The one way the programs start a thread. A system that refuses a thread
// (a thread or memory limit) makes std::thread throw; uncaught, that ends
// the whole process and every connection with it. StartTask turns the
// refusal into a false result that the caller handles for the one request it
// concerns: close that client, fail that tunnel.

#include <functional>
#include <string_view>
#include <thread>

namespace zelvo {

// Runs `body` on a detached thread. When the thread cannot start, logs
// "Cannot start <what>: <reason>" on the diagnostic log, destroys `body`
// without running it and returns false. An exception that `body` lets out
// ends only its task: it is logged ("Task <what> ended by an exception: ...")
// and `body` is destroyed, which releases what it holds.
[[nodiscard]] bool StartTask(std::string_view what, std::move_only_function<void()> body);

// As StartTask, for a thread its owner joins: true with `thread` running
// `body`, false (logged, `thread` untouched) when it cannot start.
[[nodiscard]] bool StartJoinableTask(std::string_view what, std::move_only_function<void()> body, std::thread& thread);

// For tests: the next start of either kind from any thread (with `skip`, the
// one after `skip` more starts) is refused as the system would refuse it.
// Safe to call from a signal handler.
void FailNextTaskStart(int skip = 0);

}  // namespace zelvo
