// A test's own count of threads allowed, for its span.

#ifndef ZEMRA_TESTS_THREADS_FOR_TEST_H_
#define ZEMRA_TESTS_THREADS_FOR_TEST_H_

#include "pass/thread_pool.h"
#include "platform/test_seams.h"

namespace zemra {

// For as long as it lives, the run's pool allows `threads` threads at once, as on a
// machine with that many cores, whatever this one has.
class ThreadsAllowedForTest {
 public:
  explicit ThreadsAllowedForTest(unsigned threads) : before_(threads_allowed()) {
    set_threads_allowed(threads);
  }
  ~ThreadsAllowedForTest() { set_threads_allowed(before_); }
  ThreadsAllowedForTest(const ThreadsAllowedForTest&) = delete;
  ThreadsAllowedForTest& operator=(const ThreadsAllowedForTest&) = delete;

 private:
  unsigned before_;
};

// Ends the pool's idle threads, for a test that forks a process with no other thread.
inline void end_pool_threads_for_fork() {
  end_idle_threads();
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_THREADS_FOR_TEST_H_
