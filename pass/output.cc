#include "pass/output.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pass/spin.h"

namespace zemra {

Output::~Output() = default;

bool Output::start(std::unique_ptr<WritableFile> file, std::string name) {
  // Any failure of the previous file was reported by its finish() or discard().
  (void)settle();
  file_ = std::move(file);
  name_ = std::move(name);
  used_ = 0;
  written_ = 0;
  error_ = Status::ok();
  placing_failed_ = false;
  source_changed_ = false;
  {
    // No writer runs once settled: the lock, free, keeps the fields' contract whole.
    MutexLock lock(&queue_mutex_);
    queue_head_ = 0;
    queue_count_ = 0;
    writer_failed_ = false;
  }
  holding_ = false;
  owed_ = 0;
  source_failed_ = false;
  lingers_.store(false);
  if (!buffers_[active_].reserve(block_size_ + COPY_ALIGNMENT + TAIL_SLACK))
    return fail(Status::no_memory());
  begin_ = copy_gap(buffers_[active_].data(), 0);
  return true;
}

bool Output::grow_blocks() {
  if (!buffers_[active_].reserve(BUFFER_SIZE)) return false;
  block_size_ = WRITE_BLOCK_SIZE;
  begin_ = copy_gap(buffers_[active_].data(), written_);
  return true;
}

bool Output::fail(Status status) {
  if (error_.is_ok()) error_ = std::move(status);
  return false;
}

bool Output::settle() {
  settling_.store(true);
  Status status = writer_.wait();
  settling_.store(false);
  if (!status.is_ok()) fail(std::move(status));
  return error_.is_ok();
}

bool Output::read_back(uint64_t offset, char* buffer, size_t size, size_t* got) {
  *got = 0;
  stop_holding();
  if (offset + size > written_ && used_ != 0 && !submit()) return false;
  if (!settle()) return false;
  if (owed_ != 0) {
    Status status = write_block(std::string_view());
    if (!status.is_ok()) return fail(std::move(status));
  }
  Status status = file_->read_at(offset, buffer, size, got);
  return status.is_ok() || fail(std::move(status));
}

void Output::next_block() {
  written_ += used_;
  used_ = 0;
  if (!on_caller_ && block_size_ == WRITE_BLOCK_SIZE && writer_.has_thread()) {
    // The next buffer is taken once the writer is done with the block it held, three
    // blocks back; without a buffer for it, this one once the writer is done with all.
    // A buffer without the room for a full block has never held one.
    int next = (active_ + 1) % QUEUED_BLOCKS;
    bool have_next = buffers_[next].reserve(BUFFER_SIZE);
    MutexLock lock(&queue_mutex_);
    if (have_next) {
      active_ = next;
      while (queue_count_ >= QUEUED_BLOCKS) block_written_.wait(&queue_mutex_);
    } else {
      while (queue_count_ != 0) block_written_.wait(&queue_mutex_);
    }
  }
  begin_ = copy_gap(buffers_[active_].data(), written_);
}

bool Output::submit() {
  stop_holding_if_changed();
  bool small = block_size_ < WRITE_BLOCK_SIZE;
  // Blocks held back are dropped here, with no thread to hand them to.
  if (!on_caller_ && !small && !holding_ && grows_)
    return used_ == 0 ? error_.is_ok() : queue_block();
  if (!settle()) return false;
  if (used_ == 0 || (small && grows_ && (on_caller_ || written_ + used_ >= 2 * WRITE_BLOCK_SIZE))) {
    // Small blocks are written here. An empty one is handed on when the caller needs more
    // room than it has, and the blocks grow then, as they do once the small blocks have
    // taken their share of the output.
    if (used_ != 0 && !write_here()) return false;
    return !small || grow_blocks() || fail(Status::no_memory());
  }
  return write_here();
}

bool Output::queue_block() {
  bool idle = false;
  {
    MutexLock lock(&queue_mutex_);
    if (writer_failed_) {
      lock.unlock();
      return settle();
    }
    queued_[(queue_head_ + queue_count_) % QUEUED_BLOCKS] =
        std::string_view(buffers_[active_].data() + begin_, used_);
    ++queue_count_;
    idle = !writer_running_;
    writer_running_ = true;
  }
  work_.fetch_add(1);
  if (idle) {
    // The job before emptied the queue without a failure and is ending.
    (void)writer_.wait();
    writer_.start([this] { return write_queued(); });
  }
  next_block();
  return true;
}

Status Output::write_queued() {
  Status status = Status::ok();
  MutexLock lock(&queue_mutex_);
  for (;;) {
    if (side_job_) {
      std::function<void()> job = std::exchange(side_job_, nullptr);
      lock.unlock();
      job();
      lock.lock();
      side_done_.store(true);
      side_ended_.notify_all();
    } else if (queue_count_ != 0) {
      std::string_view block = queued_[queue_head_];
      lock.unlock();
      status = write_block(block);
      lock.lock();
      queue_head_ = (queue_head_ + 1) % QUEUED_BLOCKS;
      --queue_count_;
      if (!status.is_ok()) {
        // The blocks after a failed one are not written.
        writer_failed_ = true;
        queue_count_ = 0;
      }
      block_written_.notify_all();
    } else if (lingers_.load() && !settling_.load()) {
      const uint64_t seen = work_.load();
      lock.unlock();
      spin_for_work(seen);
      lock.lock();
      // Work is counted after the lock that put it in place is let go: work in place and
      // not yet counted as the spin ended is taken too, rather than left without a writer.
      if (!side_job_ && queue_count_ == 0) break;
    } else {
      break;
    }
  }
  writer_running_ = false;
  return status;
}

void Output::spin_for_work(uint64_t seen) const {
  // A writer that lingers spins before its job ends.
  (void)spin_until([&] { return work_.load() != seen || settling_.load(); });
}

bool Output::start_side_job(std::function<void()> job) {
  bool idle = false;
  {
    MutexLock lock(&queue_mutex_);
    if (writer_failed_) return false;
    side_job_ = std::move(job);
    side_done_.store(false);
    idle = !writer_running_;
    writer_running_ = true;
  }
  lingers_.store(true);
  work_.fetch_add(1);
  if (!idle) return true;
  // The job before emptied the queue without a failure and is ending.
  (void)writer_.wait();
  if (writer_.start_on_thread([this] { return write_queued(); })) return true;
  MutexLock lock(&queue_mutex_);
  side_job_ = nullptr;
  side_done_.store(true);
  writer_running_ = false;
  return false;
}

void Output::wait_side_job() {
  if (spin_until([this] { return side_done_.load(); })) return;
  MutexLock lock(&queue_mutex_);
  while (!side_done_.load()) side_ended_.wait(&queue_mutex_);
}

bool Output::write_here() {
  Status status = Status::ok();
  if (!holding_) status = write_block(std::string_view(buffers_[active_].data() + begin_, used_));
  next_block();
  return status.is_ok() || fail(std::move(status));
}

Status Output::write_block(std::string_view block) {
  if (owed_ != 0) {
    Status status = copy_owed();
    if (!status.is_ok()) return status;
  }
  return block.empty() ? Status::ok() : file_->append(block);
}

// The source's bytes are read as they are now: an input changed since the pass read them
// is seen when the result is placed, as any change while it is read, and one cut below
// them is seen here.
Status Output::copy_owed() {
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(owed_, block_size_));
  ByteBuffer buffer;
  if (!buffer.reserve(chunk + COPY_ALIGNMENT)) return Status::no_memory();
  char* data = buffer.data() + copy_gap(buffer.data(), 0);
  for (uint64_t at = 0; at < owed_;) {
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(owed_ - at, chunk));
    size_t got = 0;
    Status status = source_->read_at(at, data, wanted, &got);
    if (status.is_ok() && got != wanted) status = Status::error(SOURCE_CHANGED);
    if (!status.is_ok()) {
      source_failed_ = true;
      return status;
    }
    status = file_->append(std::string_view(data, got));
    if (!status.is_ok()) return status;
    at += got;
  }
  owed_ = 0;
  return Status::ok();
}

// A piece larger than the room left goes in block by block, so that a long line's bytes
// are written on the writer's thread while the caller reads the next ones.
bool Output::append_slow(std::string_view data) {
  while (error_.is_ok()) {
    size_t take = std::min(data.size(), room());
    if (take != 0) std::memcpy(tail(), data.data(), take);
    used_ += take;
    data.remove_prefix(take);
    if (data.empty()) return true;
    if (!submit()) return false;
  }
  return false;
}

bool Output::complete(bool sync) {
  // A complete output is the whole result, whatever it held back.
  stop_holding();
  // The last block is written here: the writer would only be waited for.
  bool ok = settle() && ((used_ == 0 && owed_ == 0) || write_here());
  if (ok && sync) {
    Status status = file_->sync();
    if (!status.is_ok()) ok = fail(std::move(status));
  }
  Status closed = file_->close();
  if (!closed.is_ok()) ok = fail(std::move(closed));
  if (!ok) file_.reset();
  return ok;
}

bool Output::finish(bool sync, uint64_t duplicates) {
  if (!complete(sync)) return false;
  if (held_ == nullptr) return place(sync);
  held_->push_back(HeldOutput{take_file(), name_, duplicates});
  return true;
}

bool Output::place(bool sync) {
  CommitStatus committed = file_->commit();
  if (committed.status.is_ok() && sync) committed.status = file_->sync_directory();
  file_.reset();
  if (committed.status.is_ok()) return true;
  placing_failed_ = true;
  source_changed_ = committed.source_changed;
  return fail(std::move(committed.status));
}

void Output::discard() {
  // The output is incomplete whatever its writes gave: their failure is already known.
  (void)settle();
  file_.reset();
}

}  // namespace zemra
