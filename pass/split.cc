#include "pass/split.h"

#include <utility>

#include "pass/background.h"
#include "pass/line_reader.h"
#include "pass/output_name.h"
#include "pass/utf16_text.h"

namespace zemra {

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
  bool full = false;  // the read filled the buffer, so more is likely to follow
};

// Reads one block at `offset` into `buffer`.
Block read_block(ReadableFile* file, ByteBuffer* buffer, uint64_t offset) {
  Block block;
  char* data = block_start(buffer, offset);
  size_t room = buffer->capacity() - static_cast<size_t>(data - buffer->data());
  block.status = file->read(data, room, &block.size);
  block.data = data;
  block.full = block.size == room;
  return block;
}

// Below this the second thread costs more than it saves.
constexpr size_t READ_AHEAD_MIN_BLOCK = 64 * 1024;

}  // namespace

// While one block is counted the next is read on a second thread, into the other buffer,
// so that the kernel's copy overlaps with the count. The second thread starts only once a
// read filled its buffer: a small file is read and counted on this thread alone.
Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines) {
  ByteBuffer second;
  bool ahead = buffer->capacity() >= READ_AHEAD_MIN_BLOCK && second.reserve(buffer->capacity());
  ByteBuffer* buffers[2] = {buffer, ahead ? &second : buffer};
  BackgroundJob reader;
  TextLineCounter counter;
  uint64_t offset = 0;
  Block block = read_block(file, buffers[0], offset);
  for (int slot = 0; block.status.is_ok() && block.size != 0; slot ^= 1) {
    offset += block.size;
    Block next;
    bool reading = ahead && block.full;
    if (reading) {
      reader.start([&, slot] {
        next = read_block(file, buffers[slot ^ 1], offset);
        return Status::ok();
      });
    }
    counter.add(block.data, block.size);
    // The job's own status is always ok: the read's status travels in the block.
    if (reading) (void)reader.wait();
    block = reading ? std::move(next) : read_block(file, buffers[slot ^ 1], offset);
  }
  if (!block.status.is_ok()) return block.status;
  *lines = counter.lines();
  return Status::ok();
}

uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts) {
  return total_lines / static_cast<uint32_t>(split_parts);
}

Status count_lines_per_part(ReadableFile* input, int32_t split_parts, uint64_t* per_part) {
  ByteBuffer scratch;
  if (!scratch.reserve(READ_BLOCK_SIZE + COPY_ALIGNMENT)) {
    return Status::error("Cannot allocate memory");
  }
  uint64_t total = 0;
  Status status = input->rewind();
  if (status.is_ok()) status = count_lines(input, &scratch, &total);
  if (status.is_ok()) status = input->rewind();
  if (status.is_ok()) *per_part = lines_per_part(total, split_parts);
  return status;
}

bool PartSwitch::open_next(Output* output, FileSystem* fs, const std::string& name,
                           const ReadableFile& input) {
  if (!output->finish(false)) return false;
  ++index_;
  count_ = 0;
  if (index_ == last_index_) per_part_ = NEVER;
  std::string next = part_name(name, index_);
  std::unique_ptr<WritableFile> file;
  if (!fs->create_output(OutputRequest{next, next, CreateMode::kBeside}, input, &file).is_ok()) {
    create_failed_ = true;
    return false;
  }
  return output->start(std::move(file), std::move(next));
}

}  // namespace zemra
