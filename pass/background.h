// Jobs handed to one thread of the pool in order, so that a caller's work overlaps with them.

#ifndef ZEMRA_PASS_BACKGROUND_H_
#define ZEMRA_PASS_BACKGROUND_H_

#include <functional>

#include "pass/thread_pool.h"
#include "platform/status.h"

namespace zemra {

// Runs jobs one at a time on a thread of the pool, so that the caller's work overlaps with
// them. A thread is asked for at each job until one is had, and then kept until the object
// ends: a caller with a single small job never holds one, and one freed by other work is
// taken up. While the pool has none free, a job runs on the caller's thread inside
// start(), with the same results, only without the overlap.
class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  // Waits for the job in progress, if any, and gives the thread back.
  ~BackgroundJob() = default;

  // Starts `job`. The job before it must have been waited for. What the job touches is
  // the job's own until wait() returns.
  void start(std::function<Status()> job);

  // Starts `job` on a thread of the pool, as start() does; false, with nothing run, when
  // no thread can be had, for a job that needs the caller to work beside it.
  [[nodiscard]] bool start_on_thread(std::function<Status()> job);

  // Waits for the job started last and returns its status; ok when no job is pending.
  [[nodiscard]] Status wait();

  // Whether the jobs run on a thread of their own: false until one is had, and while
  // none is, every job has run inside start().
  bool has_thread() const { return lane_.has_thread(); }

 private:
  Status result_ = Status::ok();  // the job's own until wait() returns
  Lane lane_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_BACKGROUND_H_
