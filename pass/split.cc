#include "pass/split.h"

#include "pass/newline_scan.h"

Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines) {
  uint64_t count = 0;
  char last = '\n';
  uint64_t offset = 0;
  for (;;) {
    size_t gap = buffer->capacity() > 2 * COPY_ALIGNMENT ? copy_gap(buffer->data(), offset) : 0;
    char* data = buffer->data() + gap;
    size_t room = buffer->capacity() - gap;
    size_t got = 0;
    Status status = file->read(data, room, &got);
    if (!status.is_ok()) return status;
    if (got == 0) break;
    offset += got;
    count += count_newlines(data, got);
    last = data[got - 1];
  }
  if (last != '\n') ++count;
  *lines = count;
  return Status::ok();
}

uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts) {
  return total_lines / static_cast<uint32_t>(split_parts);
}
