/*
 * Starts and stops the daemon's shared Asio loop. Start builds a Core, whose work guard keeps the
 * io context running while idle, and launches threads that each run RunHandlers on it. The
 * destructor drops the guard, stops the context and joins the threads.
 */
#include "lib/utils/eventloop/event-loop.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/base/diaglog.h"
#include "lib/base/task.h"
#include "lib/utils/eventloop/event-loop_asio.h"

namespace zelvo::eventloop {
void RunHandlers(boost::asio::io_context& ioc, std::string_view what) {
  for (;;) {
    try {
      // run returns once the context is stopped or out of work; after a handler's exception the
      // loop calls run again to carry on.
      ioc.run();
      return;
    } catch (const std::exception& e) {
      diag::Printf("%s handler failed: %s\n", what, e.what());
    } catch (...) {
      diag::Printf("%s handler failed\n", what);
    }
  }
}

int EventLoop::DefaultThreads() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may report 0, which the clamp turns into 2.
  return std::clamp(cpus, 2, 4);
}

EventLoop::EventLoop(std::shared_ptr<Core> core) : core_(std::move(core)) {}

EventLoop::~EventLoop() {
  core_->work.reset();
  core_->ioc.stop();
  for (auto& t : threads_) t.join();
}

Result<std::shared_ptr<EventLoop>> EventLoop::Start(int threads) {
  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>();
  } catch (const std::exception& e) {
    return Fail(Error("Cannot make the event loop", Error(e.what())));
  }
  std::shared_ptr<EventLoop> loop(new EventLoop(core));
  for (int i = 0; i < threads; ++i) {
    std::thread t;
    // Each thread holds its own copy of the core pointer; when a thread fails to start, the loop
    // keeps those already running.
    if (!StartJoinableTask("event loop thread", [core] { RunHandlers(core->ioc, "Event loop"); }, t)) break;
    loop->threads_.push_back(std::move(t));
  }
  // With no threads, the loop is dropped here and its destructor has nothing to join.
  if (loop->threads_.empty()) return Fail("Cannot start the event loop's threads");
  return loop;
}

}  // namespace zelvo::eventloop
