#pragma once
// A fixed set of threads that run queued work in the order it came: what a
// program hands the calls that wait on a server, so that their number, not
// the number of clients, bounds its threads.
//
// Thread-safety: Submit may be called from any thread, also from work that
// runs on the pool. The destructor drops the work that has not started,
// lets the running work finish and joins the threads; it must not run on one
// of the pool's own threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"

namespace zelvo {

class TaskPool {
 public:
  // Starts `threads` threads through StartJoinableTask (named `what` in the
  // log); work beyond `maxQueued` waiting items is refused. An error when
  // not one thread could start; fewer than asked is logged and used.
  static Result<std::shared_ptr<TaskPool>> Start(std::string_view what, int threads, size_t maxQueued);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `work`; false (and `work` destroyed unrun) when the queue is full
  // or the pool is stopping. An exception that `work` lets out is logged and
  // ends only that work.
  [[nodiscard]] bool Submit(std::move_only_function<void()> work);

  size_t Threads() const { return threads_.size(); }

 private:
  TaskPool(std::string what, size_t maxQueued);
  void run();

  const std::string what_;
  const size_t maxQueued_;
  Mutex m_;
  CondVar ready_;  // with m_
  std::deque<std::move_only_function<void()>> queue_ GUARDED_BY(m_);
  bool stopping_ GUARDED_BY(m_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelvo
