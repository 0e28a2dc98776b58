// A mutex, its scoped lock and a condition variable that carry the lock contracts of
// thread_annotations.h; the standard library's own carry none. Each call inlines to the
// std::mutex or std::condition_variable call it wraps.

#ifndef ZEMRA_PLATFORM_MUTEX_H_
#define ZEMRA_PLATFORM_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace zemra {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its end, as std::unique_lock does: unlock() lets
// go for a while (around work done outside the lock), lock() takes it again, and the end
// lets go only when it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_->unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_->lock();
    held_ = true;
  }

 private:
  Mutex* mutex_;
  bool held_ = true;
};

// A condition variable waited on with a Mutex held. A wait is a loop over the condition in
// the caller (`while (!ready) changed.wait(&mutex);`), so that the analysis sees the
// guarded fields read with the lock held.
class CondVar {
 public:
  // Lets go of `mutex` until woken (or woken spuriously), then takes it again.
  void wait(Mutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  void notify_one() { changed_.notify_one(); }
  void notify_all() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_MUTEX_H_
