#include "pass/output.h"

#include <cstring>
#include <utility>

bool Output::start(std::unique_ptr<WritableFile> file, std::string name) {
  file_ = std::move(file);
  name_ = std::move(name);
  used_ = 0;
  written_ = 0;
  error_ = Status::ok();
  if (!buffer_.reserve(WRITE_BLOCK_SIZE + COPY_ALIGNMENT)) {
    return fail(Status::error("Cannot allocate memory"));
  }
  begin_ = copy_gap(buffer_.data(), 0);
  return true;
}

bool Output::fail(Status status) {
  if (error_.is_ok()) error_ = std::move(status);
  return false;
}

bool Output::flush() {
  if (!error_.is_ok()) return false;
  if (used_ == 0) return true;
  Status status = file_->append(std::string_view(buffer_.data() + begin_, used_));
  written_ += used_;
  used_ = 0;
  begin_ = copy_gap(buffer_.data(), written_);
  return status.is_ok() || fail(std::move(status));
}

bool Output::append(std::string_view data) {
  if (!error_.is_ok()) return false;
  size_t room = WRITE_BLOCK_SIZE - used_;
  if (data.size() <= room) {
    if (!data.empty()) std::memcpy(buffer_.data() + begin_ + used_, data.data(), data.size());
    used_ += data.size();
    return true;
  }
  if (!flush()) return false;
  if (data.size() >= WRITE_BLOCK_SIZE) {
    Status status = file_->append(data);
    written_ += data.size();
    begin_ = copy_gap(buffer_.data(), written_);
    return status.is_ok() || fail(std::move(status));
  }
  std::memcpy(buffer_.data() + begin_, data.data(), data.size());
  used_ = data.size();
  return true;
}

bool Output::finish(bool sync) {
  bool ok = flush();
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
  if (file_ != nullptr) {
    (void)file_->close();
    file_.reset();
  }
  (void)fs->remove(name_);
}
