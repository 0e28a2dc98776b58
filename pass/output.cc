#include "pass/output.h"

#include <cstring>
#include <utility>

Output::~Output() {
  if (!writer_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void Output::write_blocks() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (stop_) return;
    std::string_view block = pending_;
    lock.unlock();
    Status status = file_->append(block);
    lock.lock();
    if (!status.is_ok() && write_error_.is_ok()) write_error_ = std::move(status);
    busy_ = false;
    changed_.notify_all();
  }
}

bool Output::start(std::unique_ptr<WritableFile> file, std::string name) {
  settle();
  file_ = std::move(file);
  name_ = std::move(name);
  used_ = 0;
  written_ = 0;
  error_ = Status::ok();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_error_ = Status::ok();
  }
  for (ByteBuffer& buffer : buffers_) {
    if (!buffer.reserve(WRITE_BLOCK_SIZE + COPY_ALIGNMENT)) {
      return fail(Status::error("Cannot allocate memory"));
    }
  }
  begin_ = copy_gap(buffers_[active_].data(), 0);
  return true;
}

bool Output::fail(Status status) {
  if (error_.is_ok()) error_ = std::move(status);
  return false;
}

bool Output::settle() {
  if (writer_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!write_error_.is_ok()) {
      fail(std::move(write_error_));
      write_error_ = Status::ok();
    }
  }
  return error_.is_ok();
}

bool Output::submit() {
  if (!settle()) return false;
  if (used_ == 0) return true;
  if (!writer_.joinable()) writer_ = std::thread([this] { write_blocks(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::string_view(buffers_[active_].data() + begin_, used_);
    busy_ = true;
  }
  changed_.notify_all();
  written_ += used_;
  used_ = 0;
  active_ ^= 1;
  begin_ = copy_gap(buffers_[active_].data(), written_);
  return true;
}

bool Output::append(std::string_view data) {
  if (!error_.is_ok()) return false;
  size_t room = WRITE_BLOCK_SIZE - used_;
  if (data.size() <= room) {
    if (!data.empty()) {
      std::memcpy(buffers_[active_].data() + begin_ + used_, data.data(), data.size());
    }
    used_ += data.size();
    return true;
  }
  if (!submit()) return false;
  if (data.size() >= WRITE_BLOCK_SIZE) {
    // A long line goes straight from the caller's memory, once the writer is done.
    if (!settle()) return false;
    Status status = file_->append(data);
    written_ += data.size();
    begin_ = copy_gap(buffers_[active_].data(), written_);
    return status.is_ok() || fail(std::move(status));
  }
  std::memcpy(buffers_[active_].data() + begin_, data.data(), data.size());
  used_ = data.size();
  return true;
}

bool Output::finish(bool sync) {
  bool ok = submit() && settle();
  if (ok && sync) {
    Status status = file_->sync();
    if (!status.is_ok()) ok = fail(std::move(status));
  }
  Status closed = file_->close();
  if (!closed.is_ok()) ok = fail(std::move(closed));
  file_.reset();
  return ok;
}

void Output::discard(FileSystem* fs) {
  settle();
  if (file_ != nullptr) {
    (void)file_->close();
    file_.reset();
  }
  (void)fs->remove(name_);
}
