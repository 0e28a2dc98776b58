// The pre-count of a split: the lines of a file, counted serially or by offset on several threads.

#ifndef ZEMRA_PASS_LINE_COUNT_H_
#define ZEMRA_PASS_LINE_COUNT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pass/byte_buffer.h"
#include "pass/line_map.h"
#include "pass/line_reader.h"
#include "platform/file_system.h"

namespace zemra {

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
  // Once the first read fills the buffer, it grows to at least this many bytes (0: never):
  // a small file is counted in a small buffer.
  size_t grown_buffer = 0;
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

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_COUNT_H_
