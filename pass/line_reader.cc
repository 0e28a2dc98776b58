#include "pass/line_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pass/thread_pool.h"

namespace zemra {

namespace {
// Made when needed: a global would be built before main in every run.
Status no_memory() {
  return Status::no_memory();
}
}  // namespace

Status LineReader::refill(const char* unread, std::string_view* kept) {
  // The refill overwrites the buffer: the kept line goes aside unless it is there already.
  if (kept->data() != held_.data()) {
    if (!held_.assign(*kept)) return no_memory();
    *kept = held_.view();
  }
  size_t kept_at = static_cast<size_t>(unread - buffer_.data());
  bool full = false;
  Status status = ahead_.pending        ? take_ahead(kept_at, &full)
                  : carry_over(kept_at) ? read_next(&full)
                                        : no_memory();
  if (!status.is_ok()) return status;
  if (full && grows_ && offset_ >= 2 * READ_BLOCK_SIZE) block_size_ = READ_BLOCK_SIZE;
  if (!full || block_size_ != READ_BLOCK_SIZE || ahead_.pending) return Status::ok();
  // Asked only of an input past its small first blocks.
  if (read_on_ && run_allowed_) {
    run_allowed_ = threads_allowed() >= 2;
    if (run_allowed_) start_run();
  } else if (!read_on_ && ahead_allowed_) {
    ahead_allowed_ = threads_allowed() >= READ_AHEAD_THREADS;
    if (ahead_allowed_) start_ahead();
  }
  return Status::ok();
}

void LineReader::read_on(bool on) {
  read_on_ = on;
  if (!on && running_) stop_run();
}

bool LineReader::carry_over(size_t kept_at) {
  size_t unfinished = start_ + filled_ - kept_at;
  if (buffer_.capacity() < unfinished + COPY_ALIGNMENT + block_size_ + SCAN_SLACK) {
    // A long line, or the first full-size block: grow by at least an eighth, so memory
    // stays close to the line's size.
    size_t wanted = std::max(block_capacity(block_size_),
                             std::max(unfinished + COPY_ALIGNMENT + block_size_ + SCAN_SLACK,
                                      buffer_.capacity() + buffer_.capacity() / 8));
    if (!buffer_.reserve(wanted)) return false;
  }
  // The next bytes land just after the unfinished line, moved to the front at an address
  // that suits the input offset they come from.
  start_ = copy_gap(buffer_.data(), offset_ - unfinished);
  if (unfinished > 0 && kept_at != start_) {
    std::memmove(buffer_.data() + start_, buffer_.data() + kept_at, unfinished);
  }
  filled_ = unfinished;
  scan_from_ = unfinished;
  return true;
}

Status LineReader::read_next(bool* full) {
  size_t got = 0;
  size_t room = buffer_.capacity() - start_ - filled_ - SCAN_SLACK;
  Status status = read_into(offset_, buffer_.data() + start_ + filled_, room, &got);
  if (!status.is_ok()) return status;
  *full = got == room;
  add_read(got);
  return Status::ok();
}

Status LineReader::take_ahead(size_t kept_at, bool* full) {
  if (running_) {
    // The job gives each block it reads, the last one too, before it stops.
    (void)handoff_.wait_for(Handoff::Turn::kTake);
  } else {
    (void)ahead_job_.wait();
  }
  ahead_.pending = false;
  if (!ahead_.status.is_ok()) {
    // The job ends at a failed read.
    if (running_) stop_run();
    return ahead_.status;
  }
  size_t unfinished = start_ + filled_ - kept_at;
  size_t got = ahead_.size;
  *full = got == READ_BLOCK_SIZE;
  if (unfinished <= ahead_.at) {
    // The usual case: the unfinished line goes in front of the new bytes, and the
    // buffers change places.
    size_t from = ahead_.at - unfinished;
    if (unfinished > 0)
      std::memcpy(ahead_buffer_.data() + from, buffer_.data() + kept_at, unfinished);
    std::swap(buffer_, ahead_buffer_);
    start_ = from;
    filled_ = unfinished;
    scan_from_ = unfinished;
  } else {
    // A longer line stays where it is and the new bytes are copied after it.
    if (!carry_over(kept_at)) return no_memory();
    if (got > 0)
      std::memcpy(buffer_.data() + start_ + filled_, ahead_buffer_.data() + ahead_.at, got);
  }
  add_read(got);
  if (running_) {
    // The next block goes into the buffer just let go of, which may be the first, small
    // one; the job ends at the end of input, or when memory for the block ran out.
    if (got == 0 || !ahead_buffer_.reserve(block_capacity(READ_BLOCK_SIZE))) {
      stop_run();
    } else {
      ahead_.pending = true;
      handoff_.give(Handoff::Turn::kFill);
    }
  }
  return Status::ok();
}

void LineReader::start_ahead() {
  if (!ahead_buffer_.reserve(block_capacity(READ_BLOCK_SIZE)))
    return;  // then the reads stay inline
  ahead_.pending = true;
  ahead_job_.start([this, offset = offset_] {
    read_block_ahead(offset);
    return Status::ok();
  });
}

void LineReader::start_run() {
  if (!ahead_buffer_.reserve(block_capacity(READ_BLOCK_SIZE))) return;
  run_offset_ = offset_;
  handoff_.reset(Handoff::Turn::kFill);
  running_ = ahead_job_.start_on_thread([this] {
    read_blocks();
    return Status::ok();
  });
  ahead_.pending = running_;
}

void LineReader::stop_run() {
  handoff_.stop();
  (void)ahead_job_.wait();
  running_ = false;
  ahead_.pending = handoff_.turn() == Handoff::Turn::kTake;
}

void LineReader::read_blocks() {
  while (handoff_.wait_for(Handoff::Turn::kFill)) {
    read_block_ahead(run_offset_);
    run_offset_ += ahead_.size;
    const bool last = !ahead_.status.is_ok() || ahead_.size == 0;
    handoff_.give(Handoff::Turn::kTake);
    if (last) return;
  }
}

void LineReader::read_block_ahead(uint64_t offset) {
  const size_t front = front_size(READ_BLOCK_SIZE);
  ahead_.at = front + copy_gap(ahead_buffer_.data() + front, offset);
  ahead_.size = 0;
  // At most a block, so that it also fits after a line carried over whole.
  ahead_.status =
      read_into(offset, ahead_buffer_.data() + ahead_.at, READ_BLOCK_SIZE, &ahead_.size);
}

Status LineReader::read_into(uint64_t offset, char* at, size_t room, size_t* got) {
  Status status = by_offset_ ? input_->read_at(offset, at, room, got) : input_->read(at, room, got);
  if (hash_ != nullptr) hash_->add(std::string_view(at, *got));
  return status;
}

Status LineReader::take_mark(TextEncoding* encoding) {
  std::string_view nothing_kept;
  while (filled_ < UTF16_MARK_SIZE && !at_end_) {
    Status status = refill(buffer_.data() + start_, &nothing_kept);
    if (!status.is_ok()) return status;
  }
  *encoding = detect_encoding(std::string_view(buffer_.data() + start_, filled_));
  if (*encoding != TextEncoding::kBytes) {
    start_ += UTF16_MARK_SIZE;
    filled_ -= UTF16_MARK_SIZE;
  }
  scan_from_ = 0;  // nothing has been scanned yet
  return Status::ok();
}

}  // namespace zemra
