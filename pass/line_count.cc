#include "pass/line_count.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "pass/background.h"
#include "pass/line_reader.h"
#include "pass/ordered_window.h"
#include "pass/thread_pool.h"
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

// Counts the rest of the file from the block `first`, held in `buffer`, with read(). While
// one block is counted the next is read on a second thread, into the other buffer, so that
// the kernel's copy overlaps with the count. The second thread starts only once a read
// filled its buffer: a small file is read and counted on this thread alone.
Status count_serially(ReadableFile* file, ByteBuffer* buffer, Block block, uint64_t* lines) {
  ByteBuffer second;
  bool ahead = buffer->capacity() >= READ_AHEAD_MIN_BLOCK && second.reserve(buffer->capacity());
  ByteBuffer* buffers[2] = {buffer, ahead ? &second : buffer};
  BackgroundJob reader;
  TextLineCounter counter;
  uint64_t offset = 0;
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

// What one chunk held.
struct ChunkCount {
  uint64_t newlines = 0;
  uint64_t size = 0;
  char last = ByteText::LINE_END;  // its last byte, when it has any
  bool end = false;                // it came back short or failed: no chunk after it counts
  Status status = Status::ok();
};

// Counts the chunk at `offset`, reading it in blocks of at most `block_size` into `buffer`.
ChunkCount count_chunk(ReadableFile* file, ByteBuffer* buffer, uint64_t offset, uint64_t chunk_size,
                       size_t block_size) {
  ChunkCount count;
  while (count.size < chunk_size) {
    char* data = block_start(buffer, offset);
    size_t room = buffer->capacity() - static_cast<size_t>(data - buffer->data());
    size_t wanted =
        static_cast<size_t>(std::min<uint64_t>({room, block_size, chunk_size - count.size}));
    size_t got = 0;
    count.status = file->read_at(offset, data, wanted, &got);
    if (!count.status.is_ok()) break;
    count.newlines += ByteText::count_line_ends(data, got);
    if (got != 0) count.last = data[got - 1];
    count.size += got;
    offset += got;
    if (got < wanted) break;
  }
  count.end = !count.status.is_ok() || count.size < chunk_size;
  return count;
}

// Hands out the chunks in order and adds up their counts in order, up to the end: the
// first chunk that came back short or failed. Chunks handed out past it are ignored, so
// that the sum is that of one stretch of the file from its start even if it grew. A
// finished chunk waits in a ring until those before it are in; a chunk is handed out only
// within the window of the first not yet added, so that each has a slot of its own, which
// bounds the count's memory.
class ChunkLedger {
 public:
  // The counts start with those of the first block, which ends in `last`. The LFs from
  // the start through each chunk up to the end go to `newlines_through` when it is given.
  ChunkLedger(uint64_t newlines, char last, std::vector<uint64_t>* newlines_through)
      : newlines_(newlines),
        last_(last),
        newlines_through_(newlines_through),
        window_(WindowRules{WindowRules::UNBOUNDED, WINDOW,
                            [this](size_t index) { return add(index); }}) {}

  // The next chunk to count; false once the end lies before it.
  bool claim(uint64_t* index) {
    size_t claimed = 0;
    if (!window_.claim(&claimed)) return false;
    *index = claimed;
    return true;
  }

  // The chunk's slot is its claimer's until it is finished here.
  void finish(uint64_t index, ChunkCount count) {
    bool end = count.end;
    slots_[index % WINDOW] = std::move(count);
    window_.finish(static_cast<size_t>(index), end);
  }

  // Whether a chunk came back short or failed.
  bool end_found() { return window_.count() != WindowRules::UNBOUNDED; }

  // Once every chunk handed out is finished: the lines up to the end, or the failure.
  Status result(uint64_t* lines, uint64_t* size) {
    if (!status_.is_ok()) return status_;
    *lines = newlines_ + (last_ != ByteText::LINE_END ? 1 : 0);
    *size = size_;
    return Status::ok();
  }

 private:
  static constexpr size_t WINDOW = 2 * COUNT_THREADS_MAX;

  // Adds the chunk in: the window calls it in order, one at a time.
  bool add(size_t index) {
    ChunkCount& count = slots_[index % WINDOW];
    newlines_ += count.newlines;
    size_ += count.size;
    if (newlines_through_ != nullptr) newlines_through_->push_back(newlines_);
    if (count.size != 0) last_ = count.last;
    if (!count.status.is_ok()) status_ = std::move(count.status);
    return true;
  }

  // The slots and the sums need no lock: a slot is written by its chunk's claimer before
  // the chunk is finished and read by add() after, the sums are touched by add() alone,
  // and result() is asked once the threads are waited for.
  std::array<ChunkCount, WINDOW> slots_;
  uint64_t newlines_;
  uint64_t size_ = 0;  // of the chunks added up
  char last_;
  std::vector<uint64_t>* const newlines_through_;
  Status status_ = Status::ok();
  OrderedWindow window_;  // last: made once the fields its settles add to are
};

// Counts the file past the block `first` by offset, on up to shape.threads threads.
Status count_by_offset(ReadableFile* file, ByteBuffer* buffer, const Block& first,
                       const ChunkShape& shape, uint64_t* lines, LineMap* map) {
  const uint64_t chunk_size = std::max<uint64_t>(shape.chunk_size, 1);
  const size_t block_size = std::max<size_t>(shape.block_size, 1);
  const unsigned threads = std::clamp(shape.threads, 1u, COUNT_THREADS_MAX);
  LineMap local;
  if (map == nullptr) map = &local;
  *map = LineMap{};
  map->first_size = first.size;
  map->first_newlines = ByteText::count_line_ends(first.data, first.size);
  map->chunk_size = chunk_size;
  ChunkLedger ledger(map->first_newlines, first.data[first.size - 1],
                     map == &local ? nullptr : &map->newlines_through);
  auto count_chunks = [&](ByteBuffer* own) {
    for (uint64_t index = 0; ledger.claim(&index);) {
      uint64_t offset = first.size + index * chunk_size;
      ledger.finish(index, count_chunk(file, own, offset, chunk_size, block_size));
    }
  };
  // The first chunk on this thread alone: a file that ends within it costs no thread.
  uint64_t index = 0;
  if (ledger.claim(&index)) {
    ledger.finish(index, count_chunk(file, buffer, first.size, chunk_size, block_size));
  }
  run_with_buffers(ledger.end_found() ? 0 : threads - 1, block_size + COPY_ALIGNMENT, buffer,
                   count_chunks);
  Status status = ledger.result(lines, &map->size);
  if (!status.is_ok()) return status;
  map->size += first.size;
  map->lines = *lines;
  map->by_offset = true;
  return status;
}

}  // namespace

Status count_lines_in_chunks(ReadableFile* file, ByteBuffer* buffer, const ChunkShape& shape,
                             uint64_t* lines, LineMap* map) {
  if (map != nullptr) *map = LineMap{};
  Block first = read_block(file, buffer, 0);
  if (!first.status.is_ok()) return first.status;
  if (first.full && buffer->capacity() < shape.grown_buffer) {
    // The contents stay where they were in the buffer, wherever it now lies.
    size_t at = static_cast<size_t>(first.data - buffer->data());
    if (buffer->reserve(shape.grown_buffer)) first.data = buffer->data() + at;
  }
  // A UTF-16 file keeps the serial count, which follows its units across blocks.
  bool by_offset =
      first.full && first.size >= UTF16_MARK_SIZE && file->can_read_at() &&
      detect_encoding(std::string_view(first.data, first.size)) == TextEncoding::kBytes;
  if (!by_offset) return count_serially(file, buffer, std::move(first), lines);
  return count_by_offset(file, buffer, first, shape, lines, map);
}

Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines, LineMap* map) {
  // The threads come from the run's pool: several files counted at once share them.
  ChunkShape shape{COUNT_CHUNK_SIZE, COUNT_BLOCK_SIZE, COUNT_THREADS_MAX,
                   READ_BLOCK_SIZE + COPY_ALIGNMENT};
  return count_lines_in_chunks(file, buffer, shape, lines, map);
}

uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts) {
  return total_lines / static_cast<uint32_t>(split_parts);
}

Status count_lines_per_part(ReadableFile* input, int32_t split_parts, uint64_t* per_part,
                            LineMap* map) {
  ByteBuffer scratch;
  if (!scratch.reserve(FIRST_READ_BLOCK_SIZE + COPY_ALIGNMENT)) {
    return Status::no_memory();
  }
  uint64_t total = 0;
  Status status = input->rewind();
  if (status.is_ok()) status = count_lines(input, &scratch, &total, map);
  if (status.is_ok()) status = input->rewind();
  if (status.is_ok()) *per_part = lines_per_part(total, split_parts);
  return status;
}

}  // namespace zemra
