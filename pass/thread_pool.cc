/*
 * Lends out worker threads up to a limit and keeps them for reuse. Lane::take() asks the one
 * shared pool for a worker, run() posts a job to it, wait() blocks until the job is done, and
 * giving the lane back puts the worker on the idle list for the next taker. The pool's mutex
 * guards the counts and lists, while each worker's own mutex guards its single job slot, so jobs
 * run with neither held.
 */
#include "pass/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "platform/cores.h"
#include "platform/mutex.h"
#include "platform/startup.h"
#include "platform/test_seams.h"
#include "platform/threads.h"

namespace zemra {

struct Lane::Worker {
  std::unique_ptr<SystemThread> thread;
  Mutex mutex;
  CondVar changed;
  std::function<void()> job GUARDED_BY(mutex);
  bool busy GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;

  void serve() EXCLUDES(mutex) {
    MutexLock lock(&mutex);
    for (;;) {
      while (!busy && !stop) changed.wait(&mutex);
      // A job posted before the stop still runs, as the loop ends only with the slot empty.
      if (!busy) return;
      std::function<void()> next = std::move(job);
      lock.unlock();
      next();
      // The mutex is then held until `next` is destroyed, so what the job captured is gone before
      // wait() returns.
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }

  void end() EXCLUDES(mutex) {
    {
      MutexLock lock(&mutex);
      stop = true;
    }
    changed.notify_all();
    thread->join();
  }
};

namespace {

class Pool {
 public:
  ~Pool() { end_idle(); }

  void set_allowed(unsigned threads) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // Zero becomes 1, the caller alone, because a stored 0 means not yet set.
    allowed_ = std::max(threads, 1u);
  }
  unsigned allowed() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return allowed_locked();
  }
  void set_source(unsigned (*source)()) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    source_ = source;
  }

  // A free worker, or null.
  Lane::Worker* take() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // With 4 allowed, the count starts at 1 for the caller, so three workers can be out and a
    // fourth take gets null.
    if (working_ >= allowed_locked()) return nullptr;
    Lane::Worker* worker = nullptr;
    if (!idle_.empty()) {
      worker = idle_.back();
      idle_.pop_back();
    } else {
      worker = start();
      if (worker == nullptr) return nullptr;
    }
    ++working_;
    return worker;
  }

  void give_back(Lane::Worker* worker) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    --working_;
    idle_.push_back(worker);
  }

  // A waiting caller gives up its place, so one more worker may start. The place is taken back
  // unconditionally: the count can then pass the limit, and take() refuses until enough workers
  // return.
  void caller_waits(bool waits) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (waits) {
      --working_;
    } else {
      ++working_;
    }
  }

  void end_idle() EXCLUDES(mutex_) {
    // Workers are unlisted under the lock but joined after it, so other threads can use the pool
    // meanwhile. Those lent out are left alone.
    std::vector<std::unique_ptr<Lane::Worker>> ending;
    {
      MutexLock lock(&mutex_);
      for (Lane::Worker* worker : idle_) {
        auto owned = std::find_if(all_.begin(), all_.end(),
                                  [worker](const auto& w) { return w.get() == worker; });
        ending.push_back(std::move(*owned));
        all_.erase(owned);
      }
      idle_.clear();
    }
    for (auto& worker : ending) worker->end();
  }

  unsigned started() const { return started_.load(); }

 private:
  unsigned allowed_locked() REQUIRES(mutex_) {
    // The source is called with mutex_ held, and its answer is kept, so a source set later changes
    // nothing.
    if (allowed_ == 0) allowed_ = std::max(source_ != nullptr ? source_() : allowed_cores(), 1u);
    return allowed_;
  }

  Lane::Worker* start() REQUIRES(mutex_) {
    auto worker = std::make_unique<Lane::Worker>();
    prepare_for_threads();
    worker->thread = SystemThread::start([raw = worker.get()] { raw->serve(); });
    if (worker->thread == nullptr) return nullptr;
    ++started_;
    all_.push_back(std::move(worker));
    return all_.back().get();
  }

  Mutex mutex_;
  unsigned allowed_ GUARDED_BY(mutex_) = 0;  // 0 until set or first asked
  unsigned (*source_)() GUARDED_BY(mutex_) = nullptr;
  unsigned working_ GUARDED_BY(mutex_) = 1;  // the threads at work, the caller's own included
  std::vector<std::unique_ptr<Lane::Worker>> all_ GUARDED_BY(mutex_);
  std::vector<Lane::Worker*> idle_ GUARDED_BY(mutex_);
  std::atomic<unsigned> started_{0};
};

Pool& pool() {
  static Pool the_pool;
  return the_pool;
}

}  // namespace

void set_threads_allowed(unsigned threads) {
  pool().set_allowed(threads);
}

unsigned threads_allowed() {
  return pool().allowed();
}

void set_threads_allowed_source(unsigned (*source)()) {
  pool().set_source(source);
}

Lane::Lane(Lane&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}

Lane& Lane::operator=(Lane&& other) noexcept {
  if (this != &other) {
    give_back();
    worker_ = std::exchange(other.worker_, nullptr);
  }
  return *this;
}

Lane::~Lane() {
  give_back();
}

Lane Lane::take() {
  return Lane(pool().take());
}

std::vector<Lane> Lane::take(unsigned wanted) {
  std::vector<Lane> lanes;
  while (lanes.size() < wanted) {
    Lane lane = take();
    if (!lane.has_thread()) break;
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// The lane must hold a worker whose previous job has finished: a job posted while another runs
// would be dropped when that one clears `busy`.
void Lane::run(std::function<void()> job) {
  {
    MutexLock lock(&worker_->mutex);
    worker_->job = std::move(job);
    worker_->busy = true;
  }
  worker_->changed.notify_all();
}

void Lane::wait() {
  if (worker_ == nullptr) return;
  MutexLock lock(&worker_->mutex);
  while (worker_->busy) worker_->changed.wait(&worker_->mutex);
}

void Lane::give_back() {
  if (worker_ == nullptr) return;
  // A worker must be done before it is listed as idle, since the next taker posts to it at once.
  wait();
  pool().give_back(std::exchange(worker_, nullptr));
}

// Runs `work` on the caller and on up to `helpers` lanes at once, so it must share out its own
// tasks and be able to finish them on the caller alone. A helper that can't reserve its buffer
// does nothing.
void run_with_buffers(unsigned helpers, size_t buffer_size, ByteBuffer* buffer,
                      const std::function<void(ByteBuffer*)>& work) {
  std::vector<Lane> lanes = Lane::take(helpers);
  for (Lane& lane : lanes) {
    lane.run([&] {
      ByteBuffer own;
      if (own.reserve(buffer_size)) work(&own);
    });
  }
  work(buffer);
  for (Lane& lane : lanes) lane.wait();
}

CallerWaits::CallerWaits() {
  pool().caller_waits(true);
}

CallerWaits::~CallerWaits() {
  pool().caller_waits(false);
}

void end_idle_threads() {
  pool().end_idle();
}

unsigned threads_started() {
  return pool().started();
}

}  // namespace zemra
