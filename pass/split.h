#ifndef ZEMRA_PASS_SPLIT_H_
#define ZEMRA_PASS_SPLIT_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pass/byte_buffer.h"
#include "pass/output.h"
#include "platform/file_system.h"

namespace zemra {

// Where the lines of an 8-bit file counted by offset lay when it was counted: its first
// block, then chunks of one size, each with the LFs it held. `by_offset` is false, and the
// rest unset, when the file was counted serially.
struct LineMap {
  bool by_offset = false;
  uint64_t first_size = 0;
  uint64_t first_newlines = 0;
  uint64_t chunk_size = 0;
  // The LFs from the start through each chunk; the last chunk may be short.
  std::vector<uint64_t> newlines_through;
  uint64_t size = 0;  // the bytes counted
  uint64_t lines = 0;
};

// Counts the lines from the file's current position, its start, to its end, as the pass
// reads them: in 8-bit text every LF ends a line, and bytes after the last LF are one more
// line; a file that starts with a UTF-16 mark is counted in units (see TextLineCounter). `buffer`
// is scratch space of at least one block. A large 8-bit file that can be read at offsets is
// counted on several threads (see count_lines_in_chunks), as many as the run's pool has free
// (see thread_pool.h); the read position is then left after the first block, for the caller
// to rewind. On a read error the status gives the
// reason. When `map` is given it gets where the lines lay.
Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines, LineMap* map = nullptr);

// How count_lines_in_chunks spreads a count over threads.
struct ChunkShape {
  uint64_t chunk_size = 0;  // bytes a thread takes at a time, at least 1
  size_t block_size = 0;    // bytes one read of a chunk asks for, at least 1
  unsigned threads = 1;     // at most, the calling thread included, 1 to COUNT_THREADS_MAX
};

// The most threads one count runs on: several files may be counted at once.
constexpr unsigned COUNT_THREADS_MAX = 8;

// count_lines with the shape given, which count_lines takes from the machine. The first
// block is read with read() into `buffer`. When it fills the buffer, the file can be read
// at offsets and it holds 8-bit text, the rest is counted by offset: each thread takes the
// next chunk in turn and reads it in blocks into a buffer of its own (the caller's is
// `buffer`), and the first chunk that comes back short is the end, any taken after it being
// ignored. A file that grows meanwhile is counted up to some point at or past its size at
// the start. Helper threads are taken from the pool only after the first chunk came back full,
// and none when it has none free. A failed read in a chunk before the end fails the count with its
// reason; otherwise the result is the serial count's.
Status count_lines_in_chunks(ReadableFile* file, ByteBuffer* buffer, const ChunkShape& shape,
                             uint64_t* lines, LineMap* map = nullptr);

// Sets `*offset` to where the line numbered `line` (from 0, at most map.lines) started
// when `map` was made: just past the file's `line`-th LF, or 0 for the first line. Reads
// only the chunk that held that LF, by offset. Fails with a read's reason, or when the
// chunk no longer holds as many LFs as it did.
Status find_line_start(ReadableFile* file, const LineMap& map, uint64_t line, uint64_t* offset);

// The number of lines read before the first part switch: the line count divided by N
// taken as an unsigned 32-bit number, so a negative N is a very large divisor.
uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts);

// The pre-count of a split: counts the lines of `input` from its start and rewinds it
// for the pass, giving lines_per_part(). It rewinds first as well, so that an input that
// cannot be read twice (a pipe) is refused before any of its bytes are used up. Fails
// with the reason of a failed rewind or read, or when memory ran out. `map`, when given,
// gets where the lines lay (see count_lines).
Status count_lines_per_part(ReadableFile* input, int32_t split_parts, uint64_t* per_part,
                            LineMap* map = nullptr);

// The part bookkeeping of one pass: the lines read into the current part, the switch to
// the next part when they reach lines_per_part(), and opening it. The last part (number
// N - 1, with N as an unsigned 32-bit number) takes all the lines that remain, however
// many there are, so at most N parts are written even when the input grew after the
// pre-count. Without splitting no switch ever falls due.
class PartSwitch {
 public:
  static constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

  // `lines_per_part` NEVER means no splitting; `split_parts` is then not used.
  PartSwitch(uint64_t lines_per_part, int32_t split_parts)
      : per_part_(lines_per_part),
        last_index_(split_parts == 0 ? 0 : uint64_t{static_cast<uint32_t>(split_parts)} - 1) {
    if (last_index_ == 0) per_part_ = NEVER;
  }

  // Counts the file's first line, which goes into part 0 whatever lines_per_part() is.
  void first_line() { count_ = 1; }

  // Counts the next line read; true when it opens the next part.
  bool due() { return count_++ >= per_part_; }

  // How many more lines go into the current part before a switch falls due, for a caller
  // that counts them in bulk with count().
  uint64_t lines_before_due() const { return count_ < per_part_ ? per_part_ - count_ : 0; }
  // Counts `lines` lines read, at most lines_before_due().
  void count(uint64_t lines) { count_ += lines; }

  // Finishes the current part of `output`, `duplicates` lines dropped so far, and starts
  // the next one, the part name of `name` with the next number, created beside `input`.
  // False when the current part could not be finished (output->error() gives the reason)
  // or the next one could not be created (create_failed()).
  bool open_next(Output* output, FileSystem* fs, const std::string& name, const ReadableFile& input,
                 uint64_t duplicates);

  bool create_failed() const { return create_failed_; }
  // The create failed for want of space, descriptors or memory.
  bool create_shortage() const { return create_shortage_; }
  // The number of the part open, or of the one that could not be created.
  uint64_t index() const { return index_; }

 private:
  uint64_t per_part_;
  uint64_t last_index_;
  uint64_t count_ = 0;  // lines read since the part opened (the opening line not counted)
  uint64_t index_ = 0;
  bool create_failed_ = false;
  bool create_shortage_ = false;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_SPLIT_H_
