#include "cli/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/meeting.h"
#include "cli/run_state.h"
#include "pass/file_pass.h"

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
  return worker_count(std::getenv("ZEMRA_JOBS"), std::thread::hardware_concurrency());
}

bool start_thread(std::thread* thread, std::function<void()> body) {
  // The one place that meets an exception: std::thread reports a refused thread so.
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

namespace {

PassResult process_one(const RunState& settings, FileSystem* fs, const std::string& name) {
  return process_file(PassRequest{name, settings.keep_input, settings.split_parts}, fs);
}

// The files of one run: which may start, and the outcomes of those done. Workers take the
// earliest file whose waits are over; the caller collects the outcomes in list order.
class Board {
 public:
  Board(const RunState& settings, FileSystem* fs, const std::vector<std::string>& names,
        const std::vector<std::vector<size_t>>& waits)
      : settings_(settings),
        fs_(fs),
        names_(names),
        waiting_(names.size()),
        followers_(names.size()),
        outcomes_(names.size()),
        done_(names.size(), false) {
    for (size_t i = 0; i < waits.size(); ++i) {
      waiting_[i] = waits[i].size();
      for (size_t earlier : waits[i]) followers_[earlier].push_back(i);
      if (waiting_[i] == 0) ready_.push(i);
    }
  }

  // Processes files until every file has been taken.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      may_start_.wait(lock, [this] { return !ready_.empty() || taken_ == names_.size(); });
      if (ready_.empty()) return;
      size_t i = ready_.top();
      ready_.pop();
      ++taken_;
      lock.unlock();
      PassResult outcome = process_one(settings_, fs_, names_[i]);
      lock.lock();
      outcomes_[i] = std::move(outcome);
      done_[i] = true;
      for (size_t follower : followers_[i]) {
        if (--waiting_[follower] == 0) ready_.push(follower);
      }
      may_start_.notify_all();
      finished_.notify_all();
    }
  }

  // Waits until file i is done and hands over its outcome.
  PassResult outcome(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this, i] { return done_[i]; });
    return std::move(outcomes_[i]);
  }

 private:
  const RunState& settings_;
  FileSystem* fs_;
  const std::vector<std::string>& names_;

  std::mutex mutex_;
  std::condition_variable may_start_;
  std::condition_variable finished_;
  std::vector<size_t> waiting_;                 // files still to end before each may start
  std::vector<std::vector<size_t>> followers_;  // the files waiting for each
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready_;
  size_t taken_ = 0;
  std::vector<PassResult> outcomes_;
  std::vector<bool> done_;
};

}  // namespace

void process_files_at_once(const RunState& state, FileSystem* fs, int workers,
                           const std::function<void(const PassResult&)>& tell) {
  std::vector<std::string> names;
  for (const FileEntry& entry : state.files) names.push_back(entry.name);
  Board board(state, fs, names, meeting_waits(names, state.split_parts, fs));

  std::vector<std::thread> threads;
  size_t wanted = std::min(names.size(), static_cast<size_t>(std::max(workers, 1)));
  while (threads.size() < wanted) {
    std::thread thread;
    if (!start_thread(&thread, [&board] { board.work(); })) break;
    threads.push_back(std::move(thread));
  }
  if (threads.empty()) board.work();

  for (size_t i = 0; i < names.size(); ++i) tell(board.outcome(i));
  for (std::thread& thread : threads) thread.join();
}
