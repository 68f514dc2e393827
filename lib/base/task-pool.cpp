/*
 * Runs queued work on a fixed set of threads. Start launches each thread on run; Submit appends to
 * the deque under m_ and wakes one waiting thread; each thread takes items from the front one at a
 * time and runs them outside the lock. The destructor sets stopping_, swaps the queue out and
 * joins the threads, so work still queued at that point never runs.
 */
#include "lib/base/task-pool.h"

#include <exception>
#include <utility>

#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/base/task.h"

namespace zelvo {

TaskPool::TaskPool(std::string what, size_t maxQueued) : what_(std::move(what)), maxQueued_(maxQueued) {}

Result<std::shared_ptr<TaskPool>> TaskPool::Start(std::string_view what, int threads, size_t maxQueued) {
  std::shared_ptr<TaskPool> pool(new TaskPool(std::string(what), maxQueued));
  for (int i = 0; i < threads; ++i) {
    std::thread t;
    // Each thread gets the raw pointer, not a shared_ptr copy. A copy would keep the pool alive
    // from its own threads, and the destructor that joins them could not run.
    if (!StartJoinableTask(what, [p = pool.get()] { p->run(); }, t)) break;
    pool->threads_.push_back(std::move(t));
  }
  if (pool->threads_.empty()) return Fail(Format("Cannot start %s", what));
  if (pool->threads_.size() < static_cast<size_t>(threads)) {
    diag::Printf("%s runs on %d of %d threads\n", what, pool->threads_.size(), threads);
  }
  return pool;
}

TaskPool::~TaskPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    MutexLock lock(m_);
    stopping_ = true;
    dropped.swap(queue_);
    ready_.NotifyAll();
  }
  // Released before the wait for the running work: what they hold may be
  // what that work waits for.
  dropped.clear();
  for (auto& t : threads_) t.join();
}

bool TaskPool::Submit(std::move_only_function<void()> work) {
  MutexLock lock(m_);
  // A full queue refuses the work rather than blocking, so work on a pool thread cannot wait for
  // itself. With a maxQueued of 0, every Submit is refused.
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  queue_.push_back(std::move(work));
  ready_.NotifyOne();
  return true;
}

void TaskPool::run() {
  for (;;) {
    std::move_only_function<void()> work;
    {
      MutexLock lock(m_);
      while (queue_.empty() && !stopping_) ready_.Wait(m_);
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // What the work holds is released here, before the next item is taken.
    try {
      work();
      work = nullptr;
    } catch (const std::exception& e) {
      diag::Printf("Work of %s ended by an exception: %s\n", what_, e.what());
    } catch (...) {
      diag::Printf("Work of %s ended by an exception of an unknown type\n", what_);
    }
  }
}

}  // namespace zelvo
