// Jobs handed to several threads in order, within a window of the first not yet settled, and
// settled in order one at a time: the one machine behind every job list the pool's threads
// share (the files of a run, the chunks of a count, the parts of a split, the names looked up).

#ifndef ZEMRA_PASS_ORDERED_WINDOW_H_
#define ZEMRA_PASS_ORDERED_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "platform/mutex.h"

namespace zemra {

// What an OrderedWindow hands out and how it settles.
struct WindowRules {
  static constexpr size_t UNBOUNDED = SIZE_MAX;

  // Jobs 0 to count - 1; UNBOUNDED when the end is found as the jobs are done (see finish).
  size_t count = 0;
  // A job is handed out only while it lies less than this many jobs past the first not yet
  // settled, at least 1. Finite when count is UNBOUNDED: the window keeps a flag for each job
  // within it.
  size_t window = UNBOUNDED;
  // Called for each job in order once it and every job before it are finished, on the thread
  // that finished one of them, one call at a time, with the window's lock let go: so what a
  // settle touches needs no lock of its own. False refuses: the window stops (see stop).
  // Empty: settling is only counting.
  std::function<bool(size_t)> settle = nullptr;
  // When not empty, one entry a job: the earlier jobs that must be settled before it is
  // handed out. The window then hands out the earliest job whose waits are over, and
  // count may not be UNBOUNDED.
  std::vector<std::vector<size_t>> waits = {};
  // Places each job holds from its hand-out to its settling, and the most held at once: a
  // job that would pass them waits. places_each at most places_most, or the first job not
  // yet settled could never be handed out.
  uint64_t places_each = 0;
  uint64_t places_most = 0;
  // Threads waiting in claim() for room in the window or the places are woken all at once
  // when this many jobs have been settled since they were last woken, or when no job handed
  // out is left to settle, rather than one as each job is settled: each wake is a system
  // call on the settling thread, which may be the thread that the others wait for. At most
  // half the jobs that may be out at once (the window, or the places over places_each);
  // 1 wakes one thread a job.
  size_t room_wake = 1;
};

// Many threads call claim() and finish() on one window: claim() gives a job, the thread does
// it, finish() marks it done, and the thread that finds the first job not yet settled done
// settles it and every done job after it, in order, while the others go on. Every job handed
// out is finished by its claimer, whatever happens meanwhile.
class OrderedWindow {
 public:
  // The rules are read here; settle is kept.
  explicit OrderedWindow(const WindowRules& rules);
  OrderedWindow(const OrderedWindow&) = delete;
  OrderedWindow& operator=(const OrderedWindow&) = delete;

  // Gives the next job to do, waiting while the next lies past the window or the places;
  // false once none is left to hand out, or the window stopped. The caller must finish() it.
  bool claim(size_t* job) EXCLUDES(mutex_);

  // Marks `job` done and settles what is now in order, unless another thread is at it.
  // `last`: no job after it counts, as if the count ended with it; a job past the count so
  // ended (handed out before the end was known) is never settled. For windows without
  // waits, where every job before it has been handed out.
  void finish(size_t job, bool last = false) EXCLUDES(mutex_);

  // No job is handed out or settled any more, but a settle in progress ends; every thread
  // waiting in claim() goes.
  void stop() EXCLUDES(mutex_);

  // The jobs settled, which are 0 to settled() - 1.
  size_t settled() EXCLUDES(mutex_);
  // The number of jobs: rules.count, or less once a job finished as the last.
  size_t count() EXCLUDES(mutex_);

 private:
  bool has_waits(size_t job) const { return !waits_at_start_.empty() && waits_at_start_[job]; }
  // The earliest job that may be handed out, or count_ when none.
  size_t earliest_ready() REQUIRES(mutex_);
  bool none_left() REQUIRES(mutex_);
  bool may_claim(size_t job) REQUIRES(mutex_);
  void settle_in_order() REQUIRES(mutex_);
  // The settling of `job` once its settle agreed: the window moves on, and its followers
  // may be handed out.
  void settled_one(size_t job) REQUIRES(mutex_);

  const size_t window_;
  const std::function<bool(size_t)> settle_;
  const uint64_t places_each_;
  const uint64_t places_most_;
  const size_t room_wake_;
  const size_t ring_;                       // done flags kept: each job handed out and not
                                            // settled has its own
  const std::vector<char> waits_at_start_;  // by job, when there are waits

  Mutex mutex_;
  CondVar may_claim_;
  size_t count_ GUARDED_BY(mutex_);
  size_t next_ GUARDED_BY(mutex_) = 0;     // the next job without waits to hand out
  size_t settled_ GUARDED_BY(mutex_) = 0;  // the jobs before it are settled
  uint64_t places_held_ GUARDED_BY(mutex_) = 0;
  size_t handed_out_ GUARDED_BY(mutex_) = 0;  // and not yet settled
  size_t settled_since_wake_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<char> done_ GUARDED_BY(mutex_);  // by job % ring_
  // With waits: the earlier jobs each still waits for, the jobs waiting for each, those
  // whose waits are over and not yet handed out, and those whose waits are not over.
  std::vector<size_t> waiting_ GUARDED_BY(mutex_);
  std::vector<std::vector<size_t>> followers_ GUARDED_BY(mutex_);
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready_ GUARDED_BY(mutex_);
  size_t still_waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_ORDERED_WINDOW_H_
