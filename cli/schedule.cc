#include "cli/schedule.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/meeting.h"
#include "cli/memory_reserve.h"
#include "cli/run_state.h"
#include "pass/ordered_window.h"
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

size_t run_ordered(const std::vector<std::vector<size_t>>& waits, int workers, uint64_t places,
                   const std::function<void(size_t)>& work,
                   const std::function<bool(size_t)>& end) {
  const size_t wanted = std::min(waits.size(), static_cast<size_t>(std::max(workers, 1)));
  if (wanted < 2 || places > static_cast<uint64_t>(OUTPUTS_WAITING_OPEN_MAX)) return 0;
  // The ends are the window's settles: in order, one at a time, on the workers.
  OrderedWindow board(WindowRules{waits.size(), window_for(workers), end, waits, places,
                                  static_cast<uint64_t>(OUTPUTS_WAITING_OPEN_MAX),
                                  window_for(workers) / 2});
  // This thread only waits for the workers.
  CallerWaits caller_waits;
  std::vector<Lane> lanes = Lane::take(static_cast<unsigned>(wanted));
  if (lanes.size() < 2) return 0;
  for (Lane& lane : lanes) {
    lane.run([&] {
      for (size_t i = 0; board.claim(&i); board.finish(i)) work(i);
    });
  }
  for (Lane& lane : lanes) lane.wait();
  return board.settled();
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
