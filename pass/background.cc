/*
 * Each job leaves its status in result_, whether run on the lane or inline, and wait() collects
 * it.
 */
#include "pass/background.h"

#include <utility>

namespace zemra {

void BackgroundJob::start(std::function<Status()> job) {
  if (!lane_.has_thread()) lane_ = Lane::take();
  if (!lane_.has_thread()) {
    result_ = job();
    return;
  }
  lane_.run([this, job = std::move(job)] { result_ = job(); });
}

bool BackgroundJob::start_on_thread(std::function<Status()> job) {
  if (!lane_.has_thread()) lane_ = Lane::take();
  if (!lane_.has_thread()) return false;
  start(std::move(job));
  return true;
}

Status BackgroundJob::wait() {
  lane_.wait();
  // Resetting to ok keeps an earlier failure from being reported by a second wait().
  return std::exchange(result_, Status::ok());
}

}  // namespace zemra
