// Where the counted lines of a file lay, so that parts made side by side find where each starts.

#ifndef ZEMRA_PASS_LINE_MAP_H_
#define ZEMRA_PASS_LINE_MAP_H_

#include <cstdint>
#include <vector>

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

// Sets `*offset` to where the line numbered `line` (from 0, at most map.lines) started
// when `map` was made: just past the file's `line`-th LF, or 0 for the first line. Reads
// only the chunk that held that LF, by offset. Fails with a read's reason, or when the
// chunk no longer holds as many LFs as it did.
Status find_line_start(ReadableFile* file, const LineMap& map, uint64_t line, uint64_t* offset);

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_MAP_H_
