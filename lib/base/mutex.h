#pragma once
// A mutex that clang's thread-safety analysis understands, and the
// annotations that tie data and functions to it.
//
// Members guarded by a lock say so with GUARDED_BY(mu_); functions that expect
// the caller to hold it say REQUIRES(mu_); a lock that is only ever taken
// while another is held says ACQUIRED_AFTER(other). With clang and
// -Wthread-safety an access without the lock fails to compile; other
// compilers ignore the annotations.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) ZELVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ZELVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ZELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZELVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZELVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelvo {

// A plain mutex, whose lock can also be waited for with a time limit. lock()
// and unlock() let std::condition_variable_any wait on it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // False when another holder kept it for all of `wait`.
  bool TryLockFor(std::chrono::milliseconds wait) TRY_ACQUIRE(true) { return mu_.try_lock_for(wait); }
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::timed_mutex mu_;
};

// A condition variable whose waits hold a Mutex, as the analysis can check:
// the wait releases it while it sleeps and holds it again on return.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // False when `deadline` passed; true when woken (possibly spuriously).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// Holds a Mutex for one scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace zelvo
