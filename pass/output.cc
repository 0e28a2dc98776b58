#include "pass/output.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  // The second buffer is only for blocks of full size, which the writer's thread takes.
  if (!buffers_[active_].reserve(block_size_ + COPY_ALIGNMENT + TAIL_SLACK) ||
      (block_size_ == WRITE_BLOCK_SIZE && !on_caller_ &&
       !buffers_[active_ ^ 1].reserve(WRITE_BLOCK_SIZE + COPY_ALIGNMENT + TAIL_SLACK))) {
    return fail(Status::no_memory());
  }
  begin_ = copy_gap(buffers_[active_].data(), 0);
  return true;
}

bool Output::grow_blocks() {
  // The second buffer is for the writer's thread alone.
  for (int i = 0; i < (on_caller_ ? 1 : 2); ++i) {
    if (!buffers_[active_ ^ i].reserve(WRITE_BLOCK_SIZE + COPY_ALIGNMENT + TAIL_SLACK)) {
      return false;
    }
  }
  block_size_ = WRITE_BLOCK_SIZE;
  begin_ = copy_gap(buffers_[active_].data(), written_);
  return true;
}

bool Output::fail(Status status) {
  if (error_.is_ok()) error_ = std::move(status);
  return false;
}

bool Output::settle() {
  Status status = writer_.wait();
  if (!status.is_ok()) fail(std::move(status));
  return error_.is_ok();
}

void Output::next_block() {
  written_ += used_;
  used_ = 0;
  if (!on_caller_ && block_size_ == WRITE_BLOCK_SIZE) active_ ^= 1;
  begin_ = copy_gap(buffers_[active_].data(), written_);
}

bool Output::submit() {
  if (!settle()) return false;
  bool small = block_size_ < WRITE_BLOCK_SIZE;
  if (used_ == 0 || (small && (on_caller_ || written_ + used_ >= 2 * WRITE_BLOCK_SIZE))) {
    // Small blocks are written here. An empty one is flushed when the caller needs more
    // room than it has, and the blocks grow then, as they do once the small blocks have
    // taken their share of the output.
    if (used_ != 0 && !write_here()) return false;
    return !small || grow_blocks() || fail(Status::no_memory());
  }
  if (on_caller_ || small) return write_here();
  pending_ = std::string_view(buffers_[active_].data() + begin_, used_);
  next_block();
  writer_.start([this] { return file_->append(pending_); });
  return true;
}

bool Output::write_here() {
  Status status = file_->append(std::string_view(buffers_[active_].data() + begin_, used_));
  next_block();
  return status.is_ok() || fail(std::move(status));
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
  // The last block is written here: the writer would only be waited for.
  bool ok = settle() && (used_ == 0 || write_here());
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
  if (held_ == nullptr) return place();
  held_->push_back(HeldOutput{take_file(), name_, duplicates});
  return true;
}

bool Output::place() {
  CommitStatus committed = file_->commit();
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
