#include "pass/thread_pool.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_seams.h"
#include "tests/test_time.h"
#include "tests/threads_for_test.h"

namespace zemra {
namespace {

// The pool lends at most the threads allowed, the working caller counted, and no more
// while the ones lent are out; a thread given back is lent again, not started anew.
TEST(ThreadPool, LendsNoMoreThanAllowedAndReusesThreads) {
  for (unsigned allowed : {1u, 2u, 5u}) {
    SCOPED_TRACE(std::to_string(allowed) + " allowed");
    ThreadsAllowedForTest threads(allowed);
    const unsigned started_before = threads_started();
    std::vector<Lane> lanes = Lane::take(allowed + 3);
    EXPECT_EQ(lanes.size(), allowed - 1);
    EXPECT_FALSE(Lane::take().has_thread());
    {
      // A caller that only waits lends its own share.
      CallerWaits waits;
      Lane extra = Lane::take();
      EXPECT_TRUE(extra.has_thread());
      EXPECT_FALSE(Lane::take().has_thread());
    }
    EXPECT_FALSE(Lane::take().has_thread());
    lanes.clear();
    std::vector<Lane> again = Lane::take(allowed - 1);
    EXPECT_EQ(again.size(), allowed - 1);
    // No thread beyond the most ever lent at once.
    EXPECT_LE(threads_started() - started_before, allowed);
  }
}

#ifdef __linux__
long this_thread_number() {
  return static_cast<long>(syscall(SYS_gettid));
}
// True once the thread is asleep (blocked on a lock, a condition or a call). True also where
// that cannot be read: the job then looks at once, and a caller that did not wait is caught
// only when it happens to come out first.
bool thread_is_asleep(long thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return true;
  char state = text[name_end + 2];
  return state != 'R';
}
#else
long this_thread_number() {
  return 0;
}
bool thread_is_asleep(long) {
  return true;
}
#endif

// A job that holds until it is let go, then waits until its caller is asleep or has come
// out of waiting for it, and notes which. A caller that waits falls asleep in wait() and
// cannot come out before the job ends; one that does not wait comes out first.
struct HeldJob {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool let_go = false;
  std::thread::id ran_on;
  long caller = this_thread_number();
  std::atomic<bool> caller_done{false};
  bool caller_was_done = true;

  std::function<void()> job() {
    return [this] {
      const auto bound =
          std::chrono::steady_clock::now() + std::chrono::seconds(scaled_seconds(60));
      {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        ran_on = std::this_thread::get_id();
        changed.notify_all();
        // Bounded only so that a lane that runs its job on the caller fails instead of
        // hanging.
        changed.wait_until(lock, bound, [this] { return let_go; });
      }
      while (!caller_done && !thread_is_asleep(caller) &&
             std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
      caller_was_done = caller_done.load();
    };
  }
  // Once the job has started on another thread, lets it go on.
  bool start_and_let_go() {
    std::unique_lock<std::mutex> lock(mutex);
    bool seen = changed.wait_for(lock, std::chrono::seconds(scaled_seconds(60)),
                                 [this] { return started; });
    let_go = true;
    changed.notify_all();
    return seen;
  }
};

// A lane's job runs on the lane's own thread, the same one for every job, while the caller
// goes on; wait() returns, and giving the lane back ends, only once the job has ended.
TEST(ThreadPool, ALaneRunsEachJobOnItsThreadAndIsWaitedFor) {
  constexpr int ROUNDS = 10;
  ThreadsAllowedForTest threads(2);
  Lane lane = Lane::take();
  ASSERT_TRUE(lane.has_thread());
  std::thread::id lane_thread;
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    HeldJob held;
    lane.run(held.job());
    ASSERT_TRUE(held.start_and_let_go()) << "the job did not start";
    lane.wait();
    held.caller_done = true;
    ASSERT_FALSE(held.caller_was_done) << "wait() returned before the job ended";
    ASSERT_NE(held.ran_on, std::this_thread::get_id()) << "the job ran on the caller";
    if (i == 0) lane_thread = held.ran_on;
    EXPECT_EQ(held.ran_on, lane_thread) << "the lane changed threads";
  }
  for (int i = 0; i < ROUNDS; ++i) {
    SCOPED_TRACE("given back during job " + std::to_string(i));
    HeldJob held;
    {
      Lane moved = std::move(lane);
      EXPECT_FALSE(lane.has_thread());
      moved.run(held.job());
      ASSERT_TRUE(held.start_and_let_go()) << "the job did not start";
    }  // given back here
    held.caller_done = true;
    ASSERT_FALSE(held.caller_was_done) << "the lane was given back before its job ended";
    lane = Lane::take();
    ASSERT_TRUE(lane.has_thread());
  }
}

}  // namespace
}  // namespace zemra
