#ifndef ZEMRA_PASS_SPLIT_H_
#define ZEMRA_PASS_SPLIT_H_

#include <cstdint>

#include "pass/byte_buffer.h"
#include "platform/file_system.h"

// Counts the lines from the file's current position to its end, as the pass reads them:
// every LF ends a line, and bytes after the last LF are one more line. `buffer` is
// scratch space of at least one block. On a read error the status gives the reason.
Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines);

// The number of lines read before the first part switch: the line count divided by N
// taken as an unsigned 32-bit number, so a negative N is a very large divisor.
uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts);

#endif  // ZEMRA_PASS_SPLIT_H_
