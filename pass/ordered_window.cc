#include "pass/ordered_window.h"

#include <algorithm>
#include <atomic>

#include "platform/test_seams.h"

namespace zemra {

namespace {

std::atomic<void (*)()> claim_wait_hook{nullptr};

std::vector<char> jobs_with_waits(const std::vector<std::vector<size_t>>& waits) {
  std::vector<char> with(waits.size());
  for (size_t i = 0; i < waits.size(); ++i) with[i] = waits[i].empty() ? 0 : 1;
  return with;
}

// The rules' room_wake, within half the jobs that may be out at once: a wake that waited
// for more would leave the threads waiting idle until nearly every job out had settled.
size_t room_wake_within(const WindowRules& rules, size_t window) {
  size_t out_at_once = std::min(window, rules.count);
  if (rules.places_each != 0) {
    out_at_once = std::min<uint64_t>(out_at_once, rules.places_most / rules.places_each);
  }
  return std::clamp<size_t>(rules.room_wake, 1, std::max<size_t>(out_at_once / 2, 1));
}

}  // namespace

OrderedWindow::OrderedWindow(const WindowRules& rules)
    : window_(std::max<size_t>(rules.window, 1)),
      settle_(rules.settle),
      places_each_(rules.places_each),
      places_most_(rules.places_most),
      room_wake_(room_wake_within(rules, window_)),
      ring_(std::max<size_t>(std::min(window_, rules.count), 1)),
      waits_at_start_(jobs_with_waits(rules.waits)),
      count_(rules.count),
      done_(ring_, 0) {
  if (rules.waits.empty()) return;
  waiting_.resize(rules.waits.size());
  followers_.resize(rules.waits.size());
  for (size_t i = 0; i < rules.waits.size(); ++i) {
    waiting_[i] = rules.waits[i].size();
    for (size_t earlier : rules.waits[i]) followers_[earlier].push_back(i);
    if (waiting_[i] != 0) ++still_waiting_;
  }
}

size_t OrderedWindow::earliest_ready() {
  while (next_ < count_ && has_waits(next_)) ++next_;
  size_t earliest = std::min(next_, count_);
  if (!ready_.empty()) earliest = std::min(earliest, ready_.top());
  return earliest;
}

bool OrderedWindow::none_left() {
  if (stopped_ || settled_ >= count_) return true;
  return earliest_ready() >= count_ && still_waiting_ == 0;
}

bool OrderedWindow::may_claim(size_t job) {
  // Every job before settled_ is settled, so an unclaimed job lies at or past it.
  return job < count_ && job - settled_ < window_ && places_held_ + places_each_ <= places_most_;
}

bool OrderedWindow::claim(size_t* job) {
  MutexLock lock(&mutex_);
  size_t earliest = 0;
  for (;;) {
    if (none_left()) return false;
    earliest = earliest_ready();
    if (may_claim(earliest)) break;
    if (void (*hook)() = claim_wait_hook.load()) hook();
    may_claim_.wait(&mutex_);
  }
  if (!ready_.empty() && ready_.top() == earliest) {
    ready_.pop();
  } else {
    ++next_;
  }
  places_held_ += places_each_;
  ++handed_out_;
  *job = earliest;
  // Those waiting for a job that will not come go.
  if (none_left()) may_claim_.notify_all();
  return true;
}

void OrderedWindow::finish(size_t job, bool last) {
  MutexLock lock(&mutex_);
  if (last && job < count_) {
    count_ = job + 1;
    may_claim_.notify_all();
  }
  if (job < count_) done_[job % ring_] = 1;
  settle_in_order();
}

void OrderedWindow::settle_in_order() {
  while (!stopped_ && settled_ < count_ && done_[settled_ % ring_] != 0) {
    // Cleared before the lock is let go, so that no other thread settles meanwhile: those
    // that finish only mark their jobs done, and this loop settles them.
    const size_t job = settled_;
    done_[job % ring_] = 0;
    bool agreed = true;
    if (settle_) {
      mutex_.unlock();
      agreed = settle_(job);
      mutex_.lock();
    }
    if (!agreed) {
      stopped_ = true;
      may_claim_.notify_all();
      return;
    }
    settled_one(job);
  }
}

void OrderedWindow::settled_one(size_t job) {
  ++settled_;
  places_held_ -= places_each_;
  --handed_out_;
  // One more job within the window and the places, and one for each follower whose waits
  // are over: a thread is woken for each, not every thread for every job; or, with a
  // room_wake above 1, every thread once that much room is made.
  if (room_wake_ == 1) {
    may_claim_.notify_one();
  } else if (++settled_since_wake_ >= room_wake_ || handed_out_ == 0) {
    settled_since_wake_ = 0;
    may_claim_.notify_all();
  }
  if (!followers_.empty()) {
    for (size_t follower : followers_[job]) {
      if (--waiting_[follower] != 0) continue;
      ready_.push(follower);
      --still_waiting_;
      may_claim_.notify_one();
    }
  }
  if (none_left()) may_claim_.notify_all();
}

void OrderedWindow::stop() {
  MutexLock lock(&mutex_);
  stopped_ = true;
  may_claim_.notify_all();
}

size_t OrderedWindow::settled() {
  MutexLock lock(&mutex_);
  return settled_;
}

size_t OrderedWindow::count() {
  MutexLock lock(&mutex_);
  return count_;
}

void set_claim_wait_hook(void (*hook)()) {
  claim_wait_hook.store(hook);
}

}  // namespace zemra
