#include "pass/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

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

// A lane runs its jobs one at a time, in order, and wait() returns once the last is done.
TEST(ThreadPool, ALaneRunsItsJobsInOrder) {
  ThreadsAllowedForTest threads(2);
  Lane lane = Lane::take();
  ASSERT_TRUE(lane.has_thread());
  std::vector<int> done;
  for (int i = 0; i < 50; ++i) {
    lane.run([&done, i] { done.push_back(i); });
    lane.wait();
    EXPECT_EQ(done.size(), static_cast<size_t>(i + 1));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(done[static_cast<size_t>(i)], i);
  std::atomic<bool> ran{false};
  {
    Lane moved = std::move(lane);
    EXPECT_FALSE(lane.has_thread());
    moved.run([&ran] { ran = true; });
  }  // given back: the job is waited for first
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace zemra
