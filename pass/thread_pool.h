// The one pool every thread of the run comes from, and the lanes that lend its threads.

#ifndef ZEMRA_PASS_THREAD_POOL_H_
#define ZEMRA_PASS_THREAD_POOL_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "pass/byte_buffer.h"

namespace zemra {

// The threads of the run. Every thread the program starts is a thread of this one pool,
// and at most `threads_allowed()` of them do work at once, the calling thread counted
// while it works itself: a thread is lent for one caller's jobs (a Lane) and comes back
// idle to be lent again, so the run starts no more threads than that number, whatever
// the files. When no thread is free, or the system refuses one (a process limit, no
// memory), the caller does the work itself.

// The number of threads that may work at once, at least 1, for the whole run: what the
// source gives, asked once, or without a source the cores the process may use (tests set
// their own, platform/test_seams.h).
unsigned threads_allowed();
// Where the number comes from unless tests set one: asked only once a file is large enough
// for helpers, or the run has several files, so a small run never looks.
void set_threads_allowed_source(unsigned (*source)());

// One pool thread lent to a caller, which runs the caller's jobs one at a time. An empty
// lane (no thread could be had) runs nothing: the caller does the job itself.
class Lane {
 public:
  Lane() = default;
  Lane(Lane&& other) noexcept;
  Lane& operator=(Lane&& other) noexcept;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  // Waits for the job in progress and gives the thread back.
  ~Lane();

  // A free thread of the pool, or an empty lane.
  static Lane take();
  // Up to `wanted` free threads (possibly none).
  static std::vector<Lane> take(unsigned wanted);

  bool has_thread() const { return worker_ != nullptr; }

  // Starts `job` on the lane's thread. The job before it must have been waited for.
  void run(std::function<void()> job);
  // Waits for the job started last; at once when none is pending.
  void wait();

  struct Worker;

 private:
  explicit Lane(Worker* worker) : worker_(worker) {}
  void give_back();

  Worker* worker_ = nullptr;  // owned by the pool
};

// Runs `work` on the calling thread with `buffer`, and beside it on up to `helpers` free
// threads of the pool, each with a buffer of its own of `buffer_size` bytes; a thread that
// cannot have its buffer leaves the work to the others. Returns once every run is done.
// For work that threads share by claiming pieces of it, each read into its own buffer.
void run_with_buffers(unsigned helpers, size_t buffer_size, ByteBuffer* buffer,
                      const std::function<void(ByteBuffer*)>& work);

// For as long as it lives, the calling thread only waits for the work of others: its share
// of the threads allowed goes to the pool.
class CallerWaits {
 public:
  CallerWaits();
  ~CallerWaits();
  CallerWaits(const CallerWaits&) = delete;
  CallerWaits& operator=(const CallerWaits&) = delete;
};

// Ends the pool's idle threads, so that the memory of their stacks is free again; later
// lanes start new ones. For a run that goes on alone after a shortage.
void end_idle_threads();

}  // namespace zemra

#endif  // ZEMRA_PASS_THREAD_POOL_H_
