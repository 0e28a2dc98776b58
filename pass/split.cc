#include "pass/split.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "pass/newline_scan.h"

namespace {

// Where a block read at `offset` goes in `buffer`, placed to suit the offset.
char* block_start(ByteBuffer* buffer, uint64_t offset) {
  size_t gap = buffer->capacity() > 2 * COPY_ALIGNMENT ? copy_gap(buffer->data(), offset) : 0;
  return buffer->data() + gap;
}

// The bytes of one block read, and how the read went.
struct Block {
  const char* data = nullptr;
  size_t size = 0;
  Status status = Status::ok();
};

// Reads the input one block ahead on a second thread, into two buffers in turn, so that
// the kernel's copy of the next block overlaps with the work on this one.
class ReadAhead {
 public:
  ReadAhead(ReadableFile* file, ByteBuffer* first, ByteBuffer* second)
      : file_(file), buffers_{first, second} {
    reader_ = std::thread([this] { read_blocks(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  // The next block; the one before it may be overwritten from now on. A block of size 0
  // is the end of input, and so is a failed read.
  Block next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_) {
      full_[current_] = false;
      current_ ^= 1;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return full_[current_]; });
    taken_ = true;
    return blocks_[current_];
  }

 private:
  void read_blocks() {
    uint64_t offset = 0;
    for (int slot = 0;; slot ^= 1) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !full_[slot]; });
        if (stop_) return;
      }
      Block block;
      char* data = block_start(buffers_[slot], offset);
      size_t room = buffers_[slot]->capacity() - static_cast<size_t>(data - buffers_[slot]->data());
      block.status = file_->read(data, room, &block.size);
      block.data = data;
      offset += block.size;
      bool last = block.size == 0 || !block.status.is_ok();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_[slot] = std::move(block);
        full_[slot] = true;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  ReadableFile* file_;
  ByteBuffer* buffers_[2];
  std::thread reader_;
  // Under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  Block blocks_[2];
  bool full_[2] = {false, false};
  bool stop_ = false;
  // The main thread's own.
  int current_ = 0;
  bool taken_ = false;
};

// Below this the second thread costs more than it saves.
constexpr size_t READ_AHEAD_MIN_BLOCK = 64 * 1024;

}  // namespace

Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines) {
  uint64_t count = 0;
  char last = '\n';
  ByteBuffer second;
  if (buffer->capacity() >= READ_AHEAD_MIN_BLOCK && second.reserve(buffer->capacity())) {
    ReadAhead blocks(file, buffer, &second);
    for (;;) {
      Block block = blocks.next();
      if (!block.status.is_ok()) return block.status;
      if (block.size == 0) break;
      count += count_newlines(block.data, block.size);
      last = block.data[block.size - 1];
    }
  } else {
    uint64_t offset = 0;
    for (;;) {
      char* data = block_start(buffer, offset);
      size_t got = 0;
      Status status =
          file->read(data, buffer->capacity() - static_cast<size_t>(data - buffer->data()), &got);
      if (!status.is_ok()) return status;
      if (got == 0) break;
      offset += got;
      count += count_newlines(data, got);
      last = data[got - 1];
    }
  }
  if (last != '\n') ++count;
  *lines = count;
  return Status::ok();
}

uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts) {
  return total_lines / static_cast<uint32_t>(split_parts);
}
