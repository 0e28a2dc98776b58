#include "cli/schedule.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "cli/meeting.h"
#include "cli/memory_reserve.h"
#include "cli/run_state.h"
#include "pass/process_file.h"
#include "pass/thread_pool.h"
#include "platform/cores.h"
#include "platform/mutex.h"
#include "platform/process_limits.h"
#include "platform/startup.h"

namespace zemra {

int worker_count(const char* setting, unsigned cores) {
  if (setting != nullptr && *setting != '\0') {
    int64_t value = 0;
    const char* c = setting;
    for (; *c >= '0' && *c <= '9'; ++c)
      value = std::min<int64_t>(value * 10 + (*c - '0'), MAX_WORKERS);
    if (*c == '\0' && value >= 1) return static_cast<int>(value);
  }
  if (cores == 0) return 1;
  return static_cast<int>(std::min<unsigned>(cores, DEFAULT_WORKERS));
}

int workers_within(int workers, uint64_t descriptors, unsigned threads) {
  // The odd descriptor of the libraries, and the outputs that keep theirs while they wait.
  constexpr uint64_t SPARE = 8 + OUTPUTS_WAITING_OPEN_MAX + PLACED_DESCRIPTORS_MAX;
  const uint64_t per_worker = window_for(1) * DESCRIPTORS_PER_FILE;
  uint64_t room = descriptors > SPARE + threads ? descriptors - SPARE - threads : 0;
  uint64_t served = room / per_worker;
  return static_cast<int>(std::clamp<uint64_t>(served, 1, static_cast<uint64_t>(workers)));
}

uint64_t outputs_of_file(int32_t split_parts) {
  // A negative N is a very large number of parts.
  return split_parts == 0 ? 1 : static_cast<uint32_t>(split_parts);
}

namespace {

struct RunCounts {
  unsigned cores;
  int workers;
};

// Counted once, when first asked: a run that never asks reads nothing.
const RunCounts& run_counts() {
  static const RunCounts counts = [] {
    unsigned cores = allowed_cores();
    // The tests' way to run the machinery of many cores on a machine with few.
    const char* seam = std::getenv("ZEMRA_TEST_CORES");
    if (seam != nullptr && *seam >= '1' && *seam <= '9')
      cores = static_cast<unsigned>(std::atoi(seam));
    return RunCounts{cores, worker_count(std::getenv("ZEMRA_JOBS"), cores)};
  }();
  return counts;
}

}  // namespace

unsigned pool_size_for_run() {
  // Files asked for at once are threads allowed at once.
  const RunCounts& counts = run_counts();
  return std::max(counts.cores, static_cast<unsigned>(counts.workers));
}

int files_at_once() {
  return workers_within(run_counts().workers, descriptors_free(), threads_allowed());
}

namespace {

// The jobs of one run_ordered call: which may start, which have done their work, and
// which have ended. Workers take the earliest job whose waits are over, and the worker
// that finds the first job not yet ended done ends it, and those done after it, in order.
// A board lives within one run_ordered call, which holds the work and end it refers to.
class Board {
 public:
  Board(const std::vector<std::vector<size_t>>& waits, const std::function<void(size_t)>& work,
        const std::function<bool(size_t)>& end, size_t window, uint64_t places)
      : work_(work),
        end_(end),
        count_(waits.size()),
        window_(window),
        places_(places),
        limit_(window),
        waiting_(waits.size()),
        followers_(waits.size()),
        done_(waits.size(), false) {
    for (size_t i = 0; i < waits.size(); ++i) {
      waiting_[i] = waits[i].size();
      for (size_t earlier : waits[i]) followers_[earlier].push_back(i);
      if (waiting_[i] == 0) ready_.push(i);
    }
  }

  // Does and ends jobs until every job has been taken or the board is stopped.
  void work() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    for (;;) {
      while (!stopped_ && taken_ != count_ && !can_start()) may_start_.wait(&mutex_);
      if (stopped_ || taken_ == count_) return;
      size_t i = ready_.top();
      ready_.pop();
      ++taken_;
      ++running_;
      places_taken_ += places_;
      lock.unlock();
      work_(i);
      lock.lock();
      --running_;
      done_[i] = true;
      end_in_order();
      if (ended_ == count_ || (stopped_ && running_ == 0)) settled_.notify_all();
    }
  }

  // Waits until every job has ended or the board has stopped with no job running, and
  // returns the first job not ended.
  size_t wait() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (ended_ != count_ && !(stopped_ && running_ == 0 && !ending_)) settled_.wait(&mutex_);
    return ended_;
  }

 private:
  bool can_start() const REQUIRES(mutex_) {
    return !ready_.empty() && ready_.top() < limit_ &&
           places_taken_ + places_ <= static_cast<uint64_t>(OUTPUTS_WAITING_OPEN_MAX);
  }

  // Ends the jobs done from the first not yet ended on, unless another worker is at it.
  // An end that refuses stops the board: no job starts any more. Each end runs with the
  // lock let go.
  void end_in_order() REQUIRES(mutex_) {
    while (!ending_ && !stopped_ && ended_ < count_ && done_[ended_]) {
      ending_ = true;
      size_t i = ended_;
      mutex_.unlock();
      bool go_on = end_(i);
      mutex_.lock();
      ending_ = false;
      if (!go_on) {
        stopped_ = true;
        may_start_.notify_all();
        return;
      }
      // One more job within the window and its places, and those that waited for this one:
      // each may start, and a worker is woken for each, not every worker for every job.
      places_taken_ -= places_;
      may_start_.notify_one();
      for (size_t follower : followers_[i]) {
        if (--waiting_[follower] == 0) {
          ready_.push(follower);
          may_start_.notify_one();
        }
      }
      limit_ = ++ended_ + window_;
    }
    if (taken_ == count_) may_start_.notify_all();
  }

  const std::function<void(size_t)>& work_;
  const std::function<bool(size_t)>& end_;
  const size_t count_;
  const size_t window_;
  const uint64_t places_;  // the outputs each job may hold waiting

  Mutex mutex_;
  CondVar may_start_;
  CondVar settled_;
  size_t limit_ GUARDED_BY(mutex_);                 // jobs from here on wait for the window
  std::vector<size_t> waiting_ GUARDED_BY(mutex_);  // jobs still to end before each may start
  std::vector<std::vector<size_t>> followers_ GUARDED_BY(mutex_);  // the jobs waiting for each
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready_ GUARDED_BY(mutex_);
  size_t taken_ GUARDED_BY(mutex_) = 0;
  size_t running_ GUARDED_BY(mutex_) = 0;
  size_t ended_ GUARDED_BY(mutex_) = 0;           // the jobs before it have ended
  uint64_t places_taken_ GUARDED_BY(mutex_) = 0;  // by the jobs started and not ended
  bool ending_ GUARDED_BY(mutex_) = false;        // a worker is ending jobs
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<bool> done_ GUARDED_BY(mutex_);
};

}  // namespace

size_t run_ordered(const std::vector<std::vector<size_t>>& waits, int workers, uint64_t places,
                   const std::function<void(size_t)>& work,
                   const std::function<bool(size_t)>& end) {
  const size_t wanted = std::min(waits.size(), static_cast<size_t>(std::max(workers, 1)));
  if (wanted < 2 || places > static_cast<uint64_t>(OUTPUTS_WAITING_OPEN_MAX)) return 0;
  Board board(waits, work, end, window_for(workers), places);
  // This thread only waits for the workers.
  CallerWaits caller_waits;
  std::vector<Lane> lanes = Lane::take(static_cast<unsigned>(wanted));
  if (lanes.size() < 2) return 0;
  for (Lane& lane : lanes) lane.run([&board] { board.work(); });
  return board.wait();
}

namespace {

// Files whose outputs are placed, each let go (its input and directory closed, the old files
// its outputs replaced freed) by the next worker to start a file rather than within the
// placing in order: freeing an old file takes longer than the rename over it, and so runs
// on the workers side by side. A worker lets go of one for each file it starts, so no more
// wait than the files running, and PLACED_DESCRIPTORS_MAX bounds what they hold.
class PlacedFiles {
 public:
  // Room for the most that may wait, taken before the workers start.
  PlacedFiles() { passes_.reserve(PLACED_DESCRIPTORS_MAX); }

  // Keeps `pass` to be let go later, or lets it go here when it would pass the bound, or
  // where a file kept open hinders what the files after it do.
  void keep(HeldPass pass, const FileSystem& fs) EXCLUDES(mutex_) {
    if (fs.open_files_hinder_names()) return;
    MutexLock lock(&mutex_);
    if (descriptors_ + descriptors_of(pass) > PLACED_DESCRIPTORS_MAX) return;
    descriptors_ += descriptors_of(pass);
    passes_.push_back(std::move(pass));
  }

  // Lets go of one file kept, if there is one.
  void let_go_of_one() EXCLUDES(mutex_) {
    HeldPass pass;  // goes once the lock is let go
    MutexLock lock(&mutex_);
    if (passes_.empty()) return;
    pass = std::move(passes_.back());
    passes_.pop_back();
    descriptors_ -= descriptors_of(pass);
  }

 private:
  static uint64_t descriptors_of(const HeldPass& pass) { return 2 + pass.outputs.size(); }

  Mutex mutex_;
  std::vector<HeldPass> passes_ GUARDED_BY(mutex_);
  uint64_t descriptors_ GUARDED_BY(mutex_) = 0;
};

// The files on the workers, up to the first that a shortage stopped; returns the number of
// files ended. The outputs of the files not ended go with their temporaries, as if never
// made, and the placed ones with what they hold, before any file is done alone.
size_t run_at_once(const std::vector<PassRequest>& requests, const std::vector<std::string>& names,
                   int32_t split_parts, FileSystem* fs, int workers,
                   const std::function<void(const PassResult&)>& tell, const MemoryReserve& reserve,
                   bool* short_of_something) {
  // Each pass is written by one worker and read once its work is done.
  std::vector<HeldPass> passes(requests.size());
  PlacedFiles placed;
  auto work = [&](size_t i) {
    placed.let_go_of_one();
    passes[i] = process_file_held(requests[i], fs);
  };
  auto end = [&](size_t i) {
    *short_of_something = reserve.ran_short() || passes[i].result.shortage;
    if (*short_of_something) return false;
    PassResult result = place_held(&passes[i]);
    *short_of_something = result.shortage;
    if (*short_of_something) return false;
    tell(result);
    placed.keep(std::move(passes[i]), *fs);
    passes[i] = HeldPass();
    return true;
  };
  return run_ordered(meeting_waits(names, split_parts, fs), workers, outputs_of_file(split_parts),
                     work, end);
}

}  // namespace

void process_files_at_once(const RunState& state, FileSystem* fs, int workers,
                           const std::function<void(const PassResult&)>& tell) {
  std::vector<PassRequest> requests;
  std::vector<std::string> names;
  for (const FileEntry& entry : state.files) {
    requests.push_back(PassRequest{entry.name, state.keep_input, state.split_parts});
    names.push_back(entry.name);
  }
  size_t alone_from = 0;
  bool short_of_something = false;
  {
    // The bookkeeping draws on the reserve while the workers run, and what it could not
    // have may be theirs.
    MemoryReserve reserve;
    alone_from = run_at_once(requests, names, state.split_parts, fs, workers, tell, reserve,
                             &short_of_something);
  }
  if (alone_from == requests.size()) return;
  if (short_of_something) {
    // What the workers held goes back before the files done alone: the idle threads end,
    // their stacks unmapped, and the heap returns what it keeps free.
    end_idle_threads();
    give_back_free_memory();
  }
  for (size_t i = alone_from; i < requests.size(); ++i) tell(process_file(requests[i], fs));
}

}  // namespace zemra
