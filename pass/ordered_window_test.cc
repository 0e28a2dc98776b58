#include "pass/ordered_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_seams.h"
#include "tests/test_time.h"

namespace zemra {
namespace {

// What happened, in order, across the threads of a test: "wait" each time a claim waits
// (the claim-wait hook), "claimed i", "settle i", and the test's own steps.
class Events {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until `event` has happened `times` times; the bound is far above any slowed run,
  // so that a fault shows as a failure rather than a hang.
  bool wait_for(const std::string& event, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(scaled_seconds(300)),
                             [&] { return count_locked(event) >= times; });
  }
  // Waits for the first of `a` and `b`, and says which came.
  std::string first_of(const std::string& a, const std::string& b) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(scaled_seconds(300)),
                      [&] { return count_locked(a) + count_locked(b) != 0; });
    for (const std::string& event : events_) {
      if (event == a || event == b) return event;
    }
    return "neither";
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events that start with `prefix`, in order.
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& event : events_) {
      if (event.rfind(prefix, 0) == 0) found.push_back(event);
    }
    return found;
  }

 private:
  size_t count_locked(const std::string& event) const {
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The hook is a plain function: it reports to the events of the test that set it.
Events* hooked_events = nullptr;

// Sets the claim-wait hook to log "wait" for its span.
class WaitsLogged {
 public:
  explicit WaitsLogged(Events* events) {
    hooked_events = events;
    set_claim_wait_hook([] { hooked_events->add("wait"); });
  }
  ~WaitsLogged() {
    set_claim_wait_hook(nullptr);
    hooked_events = nullptr;
  }
  WaitsLogged(const WaitsLogged&) = delete;
  WaitsLogged& operator=(const WaitsLogged&) = delete;
};

std::string numbered(const char* what, size_t i) {
  return std::string(what) + " " + std::to_string(i);
}

// A settle that logs each job and agrees.
std::function<bool(size_t)> logging_settle(Events* events) {
  return [events](size_t job) {
    events->add(numbered("settle", job));
    return true;
  };
}

// A claim on a thread of its own, which logs what it got ("claimed i" or "claimed none"),
// after its name when it has one ("C claimed i").
class Claimer {
 public:
  Claimer(OrderedWindow* window, Events* events, const std::string& name = "")
      : thread_([window, events, said = name.empty() ? "claimed" : name + " claimed"] {
          size_t job = 0;
          if (window->claim(&job)) {
            events->add(numbered(said.c_str(), job));
          } else {
            events->add(said + " none");
          }
        }) {}
  ~Claimer() { thread_.join(); }
  Claimer(const Claimer&) = delete;
  Claimer& operator=(const Claimer&) = delete;

 private:
  std::thread thread_;
};

// Rules under which two jobs may be out at once: by the window, or by the places.
struct TwoOut {
  const char* label;
  size_t window;
  uint64_t places_each;
  uint64_t places_most;
};
constexpr TwoOut TWO_OUT[] = {
    {"a window of two", 2, 0, 0},
    {"places for two", WindowRules::UNBOUNDED, 3, 7},
};

// Two jobs are out and a third claimer must wait, for the window or for the places: it
// waits (the hook says so before it could have got a job), and gets job 2 only once job 0
// settles, not when job 1 finishes first.
TEST(OrderedWindow, AClaimPastTheWindowOrThePlacesWaitsForTheFirstToSettle) {
  for (const TwoOut& row : TWO_OUT) {
    SCOPED_TRACE(row.label);
    Events events;
    WaitsLogged hooked(&events);
    OrderedWindow window(
        WindowRules{4, row.window, logging_settle(&events), {}, row.places_each, row.places_most});
    size_t first = 9;
    size_t second = 9;
    ASSERT_TRUE(window.claim(&first));
    ASSERT_TRUE(window.claim(&second));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    {
      Claimer third(&window, &events);
      EXPECT_EQ(events.first_of("wait", "claimed 2"), "wait");
      window.finish(1);
      events.add("release 0");
      window.finish(0);
      EXPECT_TRUE(events.wait_for("claimed 2"));
    }
    window.finish(2);
    size_t last = 9;
    ASSERT_TRUE(window.claim(&last));
    EXPECT_EQ(last, 3u);
    window.finish(3);
    EXPECT_FALSE(window.claim(&last));
    const std::vector<std::string> all = events.all();
    auto at = [&](const std::string& event) {
      return std::find(all.begin(), all.end(), event) - all.begin();
    };
    EXPECT_LT(at("release 0"), at("claimed 2"));
    EXPECT_LT(at("settle 0"), at("claimed 2"));
    EXPECT_EQ(events.starting("settle"),
              (std::vector<std::string>{"settle 0", "settle 1", "settle 2", "settle 3"}));
  }
}

// With a room_wake of 2, a claimer waiting for room sleeps through the first settle: a
// claim that comes after it takes the room made, and the one waiting is woken by the
// second settle and takes the room that one made.
TEST(OrderedWindow, ClaimersWaitingForRoomWakeOnlyOnceRoomWakeJobsSettled) {
  Events events;
  WaitsLogged hooked(&events);
  WindowRules rules{6, 4, logging_settle(&events)};
  rules.room_wake = 2;
  OrderedWindow window(rules);
  size_t job = 9;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(window.claim(&job));
  {
    Claimer waiting(&window, &events, "C");
    ASSERT_TRUE(events.wait_for("wait"));
    window.finish(0);
    Claimer later(&window, &events, "D");
    EXPECT_EQ(events.first_of("C claimed 4", "D claimed 4"), "D claimed 4");
    window.finish(1);
    EXPECT_TRUE(events.wait_for("C claimed 5"));
  }
  for (size_t i = 2; i < 6; ++i) window.finish(i);
  EXPECT_FALSE(window.claim(&job));
  EXPECT_EQ(window.settled(), 6u);
}

// Where no more than two jobs may be out, a room_wake above one is too many to wait for:
// the first settle wakes a claimer waiting for room while the other job is still out.
TEST(OrderedWindow, ARoomWakePastHalfWhatMayBeOutWakesAtEachSettle) {
  for (const TwoOut& row : TWO_OUT) {
    SCOPED_TRACE(row.label);
    Events events;
    WaitsLogged hooked(&events);
    WindowRules rules{4, row.window, logging_settle(&events), {}, row.places_each, row.places_most};
    rules.room_wake = 8;
    OrderedWindow window(rules);
    size_t job = 9;
    ASSERT_TRUE(window.claim(&job));
    ASSERT_TRUE(window.claim(&job));
    {
      Claimer waiting(&window, &events);
      ASSERT_TRUE(events.wait_for("wait"));
      window.finish(0);
      EXPECT_TRUE(events.wait_for("claimed 2"));
      // A claimer left asleep by a fault is let go, so that the test ends.
      if (events.starting("claimed").empty()) window.stop();
    }
    for (size_t i = 1; i < 3; ++i) window.finish(i);
    if (window.claim(&job)) window.finish(job);
    EXPECT_EQ(window.settled(), 4u);
  }
}

// Jobs settle in order whatever order they finish in: a job settles when it and all
// before it are done, by the finish that completes the run of them.
TEST(OrderedWindow, SettlesRunInOrderWhateverOrderJobsFinishIn) {
  struct Step {
    size_t finished;
    size_t settled_after;
  };
  const std::vector<std::vector<Step>> orders = {
      {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}},
      {{5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 6}},
      {{4, 0}, {1, 0}, {0, 2}, {5, 2}, {3, 2}, {2, 6}},
      {{1, 0}, {0, 2}, {3, 2}, {2, 4}, {5, 4}, {4, 6}},
  };
  for (const std::vector<Step>& order : orders) {
    std::string label;
    for (const Step& step : order) label += std::to_string(step.finished);
    SCOPED_TRACE("finished in the order " + label);
    Events events;
    OrderedWindow window(
        WindowRules{order.size(), WindowRules::UNBOUNDED, logging_settle(&events)});
    for (size_t i = 0; i < order.size(); ++i) {
      size_t job = 99;
      ASSERT_TRUE(window.claim(&job));
      EXPECT_EQ(job, i);
    }
    for (const Step& step : order) {
      window.finish(step.finished);
      EXPECT_EQ(window.settled(), step.settled_after) << "after job " << step.finished;
      std::vector<std::string> expected;
      for (size_t i = 0; i < step.settled_after; ++i) expected.push_back(numbered("settle", i));
      EXPECT_EQ(events.starting("settle"), expected);
    }
  }
}

// A settle runs with the lock let go and one at a time: while job 0's settle is held,
// jobs 1 and 2 are finished on another thread, which returns at once, having settled
// nothing; the held settle's thread then settles them too, in order.
TEST(OrderedWindow, OneSettleAtATimeWithTheLockLetGo) {
  Events events;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::thread::id> settled_on;
  auto settle = [&](size_t job) {
    events.add(numbered("settle", job));
    std::unique_lock<std::mutex> lock(mutex);
    settled_on.push_back(std::this_thread::get_id());
    if (job == 0) {
      changed.wait_for(lock, std::chrono::seconds(scaled_seconds(300)), [&] { return released; });
    }
    return true;
  };
  OrderedWindow window(WindowRules{3, WindowRules::UNBOUNDED, settle});
  for (size_t i = 0; i < 3; ++i) {
    size_t job = 0;
    ASSERT_TRUE(window.claim(&job));
  }
  std::thread first([&] { window.finish(0); });
  ASSERT_TRUE(events.wait_for("settle 0"));
  std::thread others([&] {
    window.finish(2);
    window.finish(1);
    events.add("others finished");
  });
  EXPECT_TRUE(events.wait_for("others finished"));
  EXPECT_EQ(window.settled(), 0u);
  EXPECT_EQ(events.starting("settle"), std::vector<std::string>{"settle 0"});
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  first.join();
  others.join();
  EXPECT_EQ(window.settled(), 3u);
  EXPECT_EQ(events.starting("settle"),
            (std::vector<std::string>{"settle 0", "settle 1", "settle 2"}));
  const std::vector<std::thread::id> expected(3, settled_on[0]);
  EXPECT_EQ(settled_on, expected);
}

// A settle that refuses, or a stop, lets every claimer waiting go with no job, and no job
// settles after it, finished before or after.
TEST(OrderedWindow, ARefusalOrAStopLetsEveryClaimerGoAndSettlesNoMore) {
  for (bool by_refusal : {true, false}) {
    SCOPED_TRACE(by_refusal ? "a settle refuses job 1" : "stopped");
    Events events;
    WaitsLogged hooked(&events);
    auto settle = [&](size_t job) {
      events.add(numbered("settle", job));
      return !(by_refusal && job == 1);
    };
    OrderedWindow window(WindowRules{10, 3, settle});
    for (size_t i = 0; i < 3; ++i) {
      size_t job = 0;
      ASSERT_TRUE(window.claim(&job));
    }
    window.finish(0);  // job 3 is within the window now
    size_t job = 0;
    ASSERT_TRUE(window.claim(&job));
    EXPECT_EQ(job, 3u);
    {
      Claimer one(&window, &events);
      Claimer two(&window, &events);
      ASSERT_TRUE(events.wait_for("wait", 2));
      window.finish(2);
      if (by_refusal) {
        window.finish(1);
      } else {
        window.stop();
      }
      EXPECT_TRUE(events.wait_for("claimed none", 2));
    }
    if (!by_refusal) window.finish(1);
    window.finish(3);
    EXPECT_FALSE(window.claim(&job));
    std::vector<std::string> expected{"settle 0"};
    if (by_refusal) expected.push_back("settle 1");
    EXPECT_EQ(events.starting("settle"), expected);
    EXPECT_EQ(window.settled(), 1u);
    EXPECT_EQ(events.starting("claimed"),
              (std::vector<std::string>{"claimed none", "claimed none"}));
  }
}

// A job finished as the last ends the count: the jobs past it, though handed out and
// finished, never settle, a claimer waiting for the window goes with no job, and nothing
// more is handed out. Whether the jobs past it finish before it or after.
TEST(OrderedWindow, TheLastJobEndsTheCountAndTheJobsPastItAreIgnored) {
  for (bool past_first : {true, false}) {
    SCOPED_TRACE(past_first ? "jobs past the last finish first" : "the last finishes first");
    Events events;
    WaitsLogged hooked(&events);
    OrderedWindow window(WindowRules{WindowRules::UNBOUNDED, 4, logging_settle(&events)});
    for (size_t i = 0; i < 4; ++i) {
      size_t job = 0;
      ASSERT_TRUE(window.claim(&job));
      EXPECT_EQ(job, i);
    }
    {
      Claimer waiting(&window, &events);
      ASSERT_TRUE(events.wait_for("wait"));
      if (past_first) window.finish(3);
      window.finish(1, true);
      EXPECT_TRUE(events.wait_for("claimed none"));
    }
    EXPECT_EQ(window.count(), 2u);
    if (!past_first) window.finish(3);
    window.finish(2);
    EXPECT_EQ(window.settled(), 0u);
    window.finish(0);
    EXPECT_EQ(window.settled(), 2u);
    size_t job = 0;
    EXPECT_FALSE(window.claim(&job));
    EXPECT_EQ(events.starting("settle"), (std::vector<std::string>{"settle 0", "settle 1"}));
  }
}

// With waits, the earliest job whose waits have settled goes first, and later jobs go past
// one that waits. Job 3 waits for job 2, which finishes early but settles only after 0
// and 1: a claimer then waits rather than take job 3, and gets job 1 once job 0 settles.
TEST(OrderedWindow, AJobWaitsForItsWaitsToSettleAndLaterJobsGoPast) {
  Events events;
  WaitsLogged hooked(&events);
  WindowRules rules{5, WindowRules::UNBOUNDED, logging_settle(&events)};
  rules.waits = {{}, {0}, {}, {2}, {}};
  OrderedWindow window(rules);
  auto claim = [&] {
    size_t job = 99;
    EXPECT_TRUE(window.claim(&job));
    return job;
  };
  EXPECT_EQ(claim(), 0u);
  EXPECT_EQ(claim(), 2u);
  EXPECT_EQ(claim(), 4u);
  window.finish(2);
  window.finish(4);
  {
    Claimer waiting(&window, &events);
    EXPECT_EQ(events.first_of("wait", "claimed 3"), "wait");
    window.finish(0);
    EXPECT_TRUE(events.wait_for("claimed 1"));
  }
  window.finish(1);  // settles 1 and 2: job 3 may go
  EXPECT_EQ(claim(), 3u);
  window.finish(3);
  size_t job = 0;
  EXPECT_FALSE(window.claim(&job));
  EXPECT_EQ(window.settled(), 5u);
  EXPECT_EQ(events.starting("claimed"), std::vector<std::string>{"claimed 1"});
}

// Many threads claim and finish a long run of jobs: each settles once and in order, and no
// claim comes back with a job the window did not yet reach (seen from the settles counted
// before the claim returned).
// The same whether claimers waiting for room are woken one a job or together.
TEST(OrderedWindow, ManyThreadsSettleEachJobOnceInOrder) {
  constexpr size_t JOBS = 3000;
  constexpr size_t WINDOW = 8;
  for (size_t room_wake : {1, 3}) {
    SCOPED_TRACE("room_wake " + std::to_string(room_wake));
    std::mutex mutex;
    std::vector<size_t> settled;
    bool ahead = false;
    auto settle = [&](size_t job) {
      std::lock_guard<std::mutex> lock(mutex);
      settled.push_back(job);
      return true;
    };
    WindowRules rules{JOBS, WINDOW, settle};
    rules.room_wake = room_wake;
    OrderedWindow window(rules);
    auto work = [&] {
      for (size_t job = 0; window.claim(&job); window.finish(job)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (job >= settled.size() + WINDOW) ahead = true;
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    std::vector<size_t> expected(JOBS);
    for (size_t i = 0; i < JOBS; ++i) expected[i] = i;
    EXPECT_EQ(settled, expected);
    EXPECT_FALSE(ahead);
    EXPECT_EQ(window.settled(), JOBS);
  }
}

}  // namespace
}  // namespace zemra
