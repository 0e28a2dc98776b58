/*
 * Turns a line number into a byte offset: a binary search of the map's running LF totals picks one
 * stretch, which is then read again and its LFs counted up to the wanted one.
 */
#include "pass/line_map.h"

#include <algorithm>
#include <cstring>

#include "pass/byte_buffer.h"
#include "pass/line_rule.h"
#include "pass/read_block.h"

namespace zemra {

Status find_line_start(ReadableFile* file, const LineMap& map, uint64_t line, uint64_t* offset) {
  if (line == 0) {
    *offset = 0;
    return Status::ok();
  }
  // The stretch that held the line-th LF: the first block, or a chunk after it.
  uint64_t from = 0;
  uint64_t size = map.first_size;
  uint64_t before = 0;  // LFs ahead of the stretch
  if (line > map.first_newlines) {
    const std::vector<uint64_t>& through = map.newlines_through;
    auto chunk = std::lower_bound(through.begin(), through.end(), line);
    if (chunk == through.end()) return Status::error(SOURCE_CHANGED);
    size_t index = static_cast<size_t>(chunk - through.begin());
    before = index == 0 ? map.first_newlines : through[index - 1];
    from = map.first_size + index * map.chunk_size;
    size = map.chunk_size;
  }
  ByteBuffer buffer;
  const size_t block_size = std::max<size_t>(COUNT_BLOCK_SIZE, 1);
  if (!buffer.reserve(block_size)) return Status::no_memory();
  for (uint64_t done = 0; done < size;) {
    size_t got = 0;
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(block_size, size - done));
    Status status = file->read_at(from + done, buffer.data(), wanted, &got);
    if (!status.is_ok()) return status;
    const char* p = buffer.data();
    const char* end = p + got;
    while ((p = static_cast<const char*>(
                std::memchr(p, ByteText::LINE_END, static_cast<size_t>(end - p))))) {
      ++p;
      if (++before == line) {
        *offset = from + done + static_cast<uint64_t>(p - buffer.data());
        return Status::ok();
      }
    }
    done += got;
    // A short read counts as the end of the file; without this stop, reads of 0 bytes would repeat
    // forever.
    if (got < wanted) break;
  }
  return Status::error(SOURCE_CHANGED);
}

}  // namespace zemra
