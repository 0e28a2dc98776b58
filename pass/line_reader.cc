#include "pass/line_reader.h"

#include <algorithm>
#include <cstring>

Status LineReader::refill(const char* unread, std::string_view* kept) {
  const Status no_memory = Status::error("Cannot allocate memory");
  // The refill overwrites the buffer: the kept line goes aside unless it is there already.
  if (kept->data() != held_.data()) {
    if (!held_.assign(*kept)) return no_memory;
    *kept = held_.view();
  }
  size_t kept_at = static_cast<size_t>(unread - buffer_.data());
  size_t unfinished = start_ + filled_ - kept_at;
  if (buffer_.capacity() < unfinished + COPY_ALIGNMENT + READ_BLOCK_SIZE + SCAN_SLACK) {
    // A long line: grow by at least an eighth, so memory stays close to the line's size.
    size_t wanted = std::max(unfinished + COPY_ALIGNMENT + READ_BLOCK_SIZE + SCAN_SLACK,
                             buffer_.capacity() + buffer_.capacity() / 8);
    if (!buffer_.reserve(wanted)) return no_memory;
  }
  // The next read lands just after the unfinished line, moved to the front at an address
  // that suits the input offset the read comes from.
  start_ = copy_gap(buffer_.data(), offset_ - unfinished);
  if (unfinished > 0 && kept_at != start_) {
    std::memmove(buffer_.data() + start_, buffer_.data() + kept_at, unfinished);
  }
  filled_ = unfinished;
  scan_from_ = unfinished;
  size_t got = 0;
  size_t room = buffer_.capacity() - start_ - filled_ - SCAN_SLACK;
  Status status = input_->read(buffer_.data() + start_ + filled_, room, &got);
  if (!status.is_ok()) return status;
  if (got == 0) at_end_ = true;
  filled_ += got;
  offset_ += got;
  return Status::ok();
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
