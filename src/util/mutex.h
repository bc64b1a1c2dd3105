// A mutex and its scoped lock that clang's thread-safety analysis understands (util/thread_annotations.h):
// std::mutex and std::lock_guard carry no annotations in libstdc++, so members they guard cannot be checked.
//
// Threads: a Mutex is shared by the threads it serialises; a MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "util/thread_annotations.h"

namespace q7 {

class Q7_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() Q7_ACQUIRE() { mutex_.lock(); }
  void unlock() Q7_RELEASE() { mutex_.unlock(); }
  bool try_lock() Q7_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

/// Holds `mutex` from construction to destruction, like std::unique_lock, and waits on condition variables.
/// It may let the mutex go and take it again before it ends (`unlock`, `lock`); one made with `std::defer_lock`
/// starts without it and takes it with `lock` or `try_lock`, as a thread that must not wait on a busy mutex does.
/// The analysis follows each of these within the function that holds the lock. A function may hand one out:
/// `MutexLock lock() Q7_ACQUIRE(mutex_) { return MutexLock(mutex_); }` (its body marked
/// Q7_NO_THREAD_SAFETY_ANALYSIS) gives the caller a lock the analysis follows, since the returned value is the
/// caller's own object, never a copy. It cannot be moved: the analysis would not follow the mutex into the new
/// object.
class Q7_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) Q7_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  /// Ties the lock to `mutex` without taking it.
  MutexLock(Mutex& mutex, std::defer_lock_t) Q7_EXCLUDES(mutex) : lock_(mutex.mutex_, std::defer_lock) {}
  ~MutexLock() Q7_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /// Takes the mutex after `unlock`, or at first when the lock was made deferred.
  void lock() Q7_ACQUIRE() { lock_.lock(); }
  /// Takes the mutex when no other thread holds it, without waiting; true when it did.
  bool try_lock() Q7_TRY_ACQUIRE(true) { return lock_.try_lock(); }
  /// Lets the mutex go before the lock ends, around work that must not hold it (a file write, a page call).
  void unlock() Q7_RELEASE() { lock_.unlock(); }
  /// Lets the mutex go while `work` runs and takes it again after, for a function that holds the mutex through
  /// a lock its caller made (marked Q7_REQUIRES): the analysis follows neither `unlock` nor `lock` on a lock it
  /// did not see made. It checks `work` apart, as a function that holds no lock.
  template <class Work>
  void while_unlocked(Work work) {
    lock_.unlock();
    work();
    lock_.lock();
  }

  /// Releases the mutex while it waits for `ready`, which runs with the mutex held. The analysis checks the
  /// predicate's own body apart: mark a lambda that reads guarded members `[&]() Q7_REQUIRES(mutex_) {...}`.
  template <class Ready>
  void wait(std::condition_variable& changed, Ready ready) {
    changed.wait(lock_, ready);
  }
  /// The same for at most `timeout`; false when `ready` still answers false then.
  template <class Rep, class Period, class Ready>
  bool wait_for(std::condition_variable& changed, const std::chrono::duration<Rep, Period>& timeout, Ready ready) {
    return changed.wait_for(lock_, timeout, ready);
  }
  /// The same with a deadline; false when `ready` still answers false at `deadline`.
  template <class Clock, class Duration, class Ready>
  bool wait_until(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                  Ready ready) {
    return changed.wait_until(lock_, deadline, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

/// A mutex that many threads may hold at once to read what it guards (ReaderMutexLock) and one thread alone to
/// change it (WriterMutexLock). A member it guards may be read under either lock and written under the writer's.
class Q7_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() Q7_ACQUIRE() { mutex_.lock(); }
  void unlock() Q7_RELEASE() { mutex_.unlock(); }
  void lock_shared() Q7_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() Q7_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

/// Holds `mutex` shared from construction to destruction, beside other readers.
class Q7_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mutex) Q7_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderMutexLock() Q7_RELEASE() { mutex_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

/// Holds `mutex` alone from construction to destruction, once every reader has let it go.
class Q7_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mutex) Q7_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterMutexLock() Q7_RELEASE() { mutex_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace q7
