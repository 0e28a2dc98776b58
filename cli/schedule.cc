#include "cli/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "cli/meeting.h"
#include "cli/run_state.h"
#include "pass/background.h"
#include "pass/file_pass.h"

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

int workers_from_environment() {
  return worker_count(std::getenv("ZEMRA_JOBS"), core_count());
}

namespace {

// The jobs of one run_ordered call: which may start, and which have ended. Workers take
// the earliest job whose waits are over.
class Board {
 public:
  Board(const std::vector<std::vector<size_t>>& waits, const std::function<void(size_t)>& work)
      : work_(work),
        count_(waits.size()),
        waiting_(waits.size()),
        followers_(waits.size()),
        ended_(waits.size(), false) {
    for (size_t i = 0; i < waits.size(); ++i) {
      waiting_[i] = waits[i].size();
      for (size_t earlier : waits[i]) followers_[earlier].push_back(i);
      if (waiting_[i] == 0) ready_.push(i);
    }
  }

  // Does jobs until every job has been taken.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      may_start_.wait(lock, [this] { return (!paused_ && !ready_.empty()) || taken_ == count_; });
      if (ready_.empty()) return;
      size_t i = ready_.top();
      ready_.pop();
      ++taken_;
      ++running_;
      lock.unlock();
      work_(i);
      lock.lock();
      --running_;
      ended_[i] = true;
      for (size_t follower : followers_[i]) {
        if (--waiting_[follower] == 0) ready_.push(follower);
      }
      may_start_.notify_all();
      ended_changed_.notify_all();
    }
  }

  // Waits until job i has ended.
  void wait_for(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_changed_.wait(lock, [this, i] { return ended_[i]; });
  }

  // Lets no job start until resume(), and waits until the jobs running have ended.
  void pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    ended_changed_.wait(lock, [this] { return running_ == 0; });
  }
  void resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = false;
    }
    may_start_.notify_all();
  }

 private:
  const std::function<void(size_t)>& work_;
  const size_t count_;

  std::mutex mutex_;
  std::condition_variable may_start_;
  std::condition_variable ended_changed_;
  std::vector<size_t> waiting_;                 // jobs still to end before each may start
  std::vector<std::vector<size_t>> followers_;  // the jobs waiting for each
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready_;
  size_t taken_ = 0;
  size_t running_ = 0;
  bool paused_ = false;
  std::vector<bool> ended_;
};

}  // namespace

void run_ordered(const std::vector<std::vector<size_t>>& waits, int workers,
                 const std::function<void(size_t)>& work, const std::function<void(size_t)>& ended,
                 const std::function<bool(size_t)>& redo_alone) {
  Board board(waits, work);
  std::vector<std::thread> threads;
  size_t wanted = std::min(waits.size(), static_cast<size_t>(std::max(workers, 1)));
  while (threads.size() < wanted) {
    std::thread thread;
    if (!start_thread(&thread, [&board] { board.work(); })) break;
    threads.push_back(std::move(thread));
  }
  if (threads.empty()) board.work();
  for (size_t i = 0; i < waits.size(); ++i) {
    board.wait_for(i);
    if (threads.size() > 1 && redo_alone && redo_alone(i)) {
      board.pause();
      work(i);
      board.resume();
    }
    ended(i);
  }
  for (std::thread& thread : threads) thread.join();
}

void process_files_at_once(const RunState& state, FileSystem* fs, int workers,
                           const std::function<void(const PassResult&)>& tell) {
  std::vector<PassRequest> requests;
  std::vector<std::string> names;
  for (const FileEntry& entry : state.files) {
    requests.push_back(PassRequest{entry.name, state.keep_input, state.split_parts});
    names.push_back(entry.name);
  }
  // Each result is written by one worker and read once its job has ended.
  std::vector<PassResult> results(requests.size());
  auto work = [&](size_t i) { results[i] = process_file(requests[i], fs); };
  auto ended = [&](size_t i) {
    tell(results[i]);
    results[i] = PassResult();
  };
  // A file that failed while others were being processed may have failed because of them
  // (a disk they filled): it is done again alone, so that its outcome is the one it has
  // in a run of one file at a time. A failed pass leaves its input as it was and, without
  // splitting, no output; a split keeps the parts it completed, so it is not done again.
  auto redo_alone = [&](size_t i) { return results[i].io_error && state.split_parts == 0; };
  run_ordered(meeting_waits(names, state.split_parts, fs), workers, work, ended, redo_alone);
}

}  // namespace zemra
