#ifndef ZEMRA_PASS_BACKGROUND_H_
#define ZEMRA_PASS_BACKGROUND_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/status.h"

namespace zemra {

// The cores of this machine, as the system tells them once (0 when it cannot), for
// choosing how many threads share a piece of work.
unsigned core_count();

// A share of the cores for helper threads, from one pool for the whole process: work
// spread over threads inside several files at once then stays within the machine's cores.
// The share is given back when the object ends.
class HelperShare {
 public:
  // Takes up to `wanted` threads' worth, or what is left of the pool (possibly none).
  explicit HelperShare(unsigned wanted);
  HelperShare(const HelperShare&) = delete;
  HelperShare& operator=(const HelperShare&) = delete;
  ~HelperShare();

  unsigned granted() const { return granted_; }

 private:
  unsigned granted_ = 0;
};

// Starts `body` on `*thread`. False, with `*thread` left empty, when the system refuses a
// new thread (no memory, a process limit): the caller then does the work itself.
bool start_thread(std::thread* thread, std::function<void()> body);

// Runs jobs one at a time on a second thread, so that the caller's work overlaps with
// them. The thread is created for the first job, not before: a caller with a single small
// job never pays for one. When no thread can be created (a process limit), every job runs
// on the caller's thread inside start(), with the same results, only without the overlap.
class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  // Waits for the job in progress, if any, and ends the thread.
  ~BackgroundJob();

  // Starts `job`. The job before it must have been waited for. What the job touches is
  // the job's own until wait() returns.
  void start(std::function<Status()> job);

  // Waits for the job started last and returns its status; ok when no job is pending.
  [[nodiscard]] Status wait();

 private:
  bool start_thread();
  void serve();

  std::thread thread_;
  bool no_thread_ = false;  // creating the thread failed: jobs run inline
  // Shared with the thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<Status()> job_;
  bool busy_ = false;
  bool stop_ = false;
  Status result_ = Status::ok();
};

}  // namespace zemra

#endif  // ZEMRA_PASS_BACKGROUND_H_
