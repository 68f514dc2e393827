#include "lib/base/task.h"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "lib/base/diaglog.h"

namespace zelvo {
namespace {

// 0: no start is refused; n: the n-th start from now is.
std::atomic<int> refuseAt{0};

bool refuseThisStart() {
  int n = refuseAt.load();
  while (n > 0 && !refuseAt.compare_exchange_weak(n, n - 1)) {
  }
  return n == 1;
}

// Runs the body; an exception that it lets out ends this task only, logged.
// A thread's cancellation unwinds through here and must go on.
void runGuarded(const std::string& what, std::move_only_function<void()>& body) {
  try {
    body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    diag::Printf("Task %s ended by an exception: %s\n", what, e.what());
  } catch (...) {
    diag::Printf("Task %s ended by an exception of an unknown type\n", what);
  }
}

bool start(std::string_view what, std::move_only_function<void()>& body, std::thread& thread) {
  try {
    if (refuseThisStart()) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    thread = std::thread([name = std::string(what), body = std::move(body)]() mutable { runGuarded(name, body); });
    return true;
  } catch (const std::exception& e) {  // std::system_error, or no memory for the thread's state
    diag::Printf("Cannot start %s: %s\n", what, e.what());
    return false;
  }
}

}  // namespace

static_assert(std::atomic<int>::is_always_lock_free, "FailNextTaskStart is called from signal handlers");

bool StartTask(std::string_view what, std::move_only_function<void()> body) {
  std::thread thread;
  if (!start(what, body, thread)) return false;
  thread.detach();
  return true;
}

bool StartJoinableTask(std::string_view what, std::move_only_function<void()> body, std::thread& thread) {
  return start(what, body, thread);
}

void FailNextTaskStart(int skip) { refuseAt.store(skip + 1); }

}  // namespace zelvo
