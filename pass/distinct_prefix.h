// How far the lines of a large file run from its start with no duplicate, found by offset
// on several threads at once: in place, the result is the input itself up to there, so a
// file with nothing to change costs a read and a scan spread over the cores.

#ifndef ZEMRA_PASS_DISTINCT_PREFIX_H_
#define ZEMRA_PASS_DISTINCT_PREFIX_H_

#include <cstddef>
#include <cstdint>

#include "pass/read_block.h"
#include "platform/file_system.h"

namespace zemra {

// How distinct_prefix spreads its work.
struct PrefixShape {
  uint64_t chunk_size = 0;  // each chunk tests the lines that start within it, at least 1
  // Bytes read before and after a chunk, for the line before its first and for its last
  // line: a line that crosses a chunk's end by more is left to the pass.
  size_t reach = 0;
  unsigned threads = 1;  // at most, the calling thread included
};

// Chunks of half a block, which stay in a core's cache between the read and the scan (over
// 200 MiB on six cores 6.5 ms against 6.6 ms for chunks of a block, 7.9 ms for two), and
// a reach of 16 KiB: the reads past a chunk's ends cost 6% more bytes.
constexpr uint64_t PREFIX_CHUNK_SIZE = READ_BLOCK_SIZE / 2 > 0 ? READ_BLOCK_SIZE / 2 : 1;
constexpr size_t PREFIX_REACH = READ_BLOCK_SIZE / 64 > 16 ? READ_BLOCK_SIZE / 64 : 16;

// The start of a line among the first `size` bytes of `input`, 8-bit text under the byte
// rule, such that every line from the second through the one that starts there differs
// from the line before it; 0 when nothing past the first line is known so. The lines
// are compared whole, a line's LF included; the last line counts only once its LF is read.
// Chunks are tested in order, the first on the calling thread alone, the others by up to
// `shape.threads` threads once the first had no duplicate, each with a buffer of its own.
// A failed or short read, a line that crosses a chunk's end by more than the reach, and
// a buffer that cannot be had, end what is known at the chunk before; a file that starts
// with a UTF-16 mark gives 0. Reads by offset only.
uint64_t distinct_prefix(ReadableFile* input, uint64_t size, const PrefixShape& shape);

}  // namespace zemra

#endif  // ZEMRA_PASS_DISTINCT_PREFIX_H_
