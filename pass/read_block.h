// The size of the blocks a file is read in, by the pass, the count and the read back of long lines.

#ifndef ZEMRA_PASS_READ_BLOCK_H_
#define ZEMRA_PASS_READ_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace zemra {

// Bytes asked of the input in one read. The fuzz build makes it small, so that short
// inputs reach the refill and long-line paths.
#ifndef ZEMRA_READ_BLOCK_SIZE
#define ZEMRA_READ_BLOCK_SIZE (size_t{1} << 20)
#endif

constexpr size_t READ_BLOCK_SIZE = ZEMRA_READ_BLOCK_SIZE;

// The count by offset: chunks of 2 MiB spread the work evenly over the threads, and a file
// of a few MiB already has its helpers; blocks of a quarter MiB stay in the core's cache
// between the kernel's copy and the count, and keep a count's memory within a few MiB.
// The line map is read back in blocks of the same size. The fuzz build's small read block
// makes them small too, so that short inputs are counted in chunks.
constexpr uint64_t COUNT_CHUNK_SIZE = 2 * uint64_t{READ_BLOCK_SIZE};
constexpr size_t COUNT_BLOCK_SIZE = READ_BLOCK_SIZE / 4 > 0 ? READ_BLOCK_SIZE / 4 : 1;

}  // namespace zemra

#endif  // ZEMRA_PASS_READ_BLOCK_H_
