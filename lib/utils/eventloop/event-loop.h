#pragma once
// The event loop of the daemon: one io context that every agent-socket and
// proxy-socket connection waits on, run by a small fixed set of threads. A
// connection that waits costs a descriptor and its buffers here, never a
// thread.
//
// Ownership: made with Start, shared by whoever puts work on it. Thread-safe.
// The destructor stops the loop and joins its threads; it must not run on
// one of them.

#include <memory>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::eventloop {

class EventLoop {
 public:
  // Threads that run the loop: one per processor, at least 2 and at most 4.
  // Handlers are short; two let one of them sign while the other reads.
  static int DefaultThreads();

  // Starts the loop with `threads` threads of its own. An error when not one
  // could start.
  static Result<std::shared_ptr<EventLoop>> Start(int threads = DefaultThreads());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  size_t Threads() const { return threads_.size(); }

  // The io context, for the files that use Asio (event-loop_asio.h).
  struct Core;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit EventLoop(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace zelvo::eventloop
