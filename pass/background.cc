#include "pass/background.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace zemra {

BackgroundJob::~BackgroundJob() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

unsigned core_count() {
  static const unsigned cores = std::thread::hardware_concurrency();
  return cores;
}

namespace {
std::atomic<unsigned> helpers_in_use{0};
}  // namespace

HelperShare::HelperShare(unsigned wanted) {
  const unsigned pool = std::max(core_count(), 1u);
  unsigned used = helpers_in_use.load();
  do {
    granted_ = std::min(wanted, used < pool ? pool - used : 0);
  } while (!helpers_in_use.compare_exchange_weak(used, used + granted_));
}

HelperShare::~HelperShare() {
  helpers_in_use -= granted_;
}

// std::thread reports a thread it cannot create by throwing; this is the one place where
// the program meets an exception, and it turns it into doing the work inline.
bool start_thread(std::thread* thread, std::function<void()> body) {
  try {
    *thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool BackgroundJob::start_thread() {
  return zemra::start_thread(&thread_, [this] { serve(); });
}

void BackgroundJob::start(std::function<Status()> job) {
  if (!thread_.joinable() && !no_thread_) no_thread_ = !start_thread();
  if (no_thread_) {
    result_ = job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
  }
  changed_.notify_all();
}

Status BackgroundJob::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  return std::exchange(result_, Status::ok());
}

void BackgroundJob::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (stop_) return;
    std::function<Status()> job = std::move(job_);
    lock.unlock();
    Status status = job();
    lock.lock();
    result_ = std::move(status);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace zemra
