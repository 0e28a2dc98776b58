#include "pass/split.h"

#include <algorithm>

Status count_lines(ReadableFile* file, ByteBuffer* buffer, uint64_t* lines) {
  uint64_t count = 0;
  char last = '\n';
  for (;;) {
    size_t got = 0;
    Status status = file->read(buffer->data(), buffer->capacity(), &got);
    if (!status.is_ok()) return status;
    if (got == 0) break;
    const char* data = buffer->data();
    count += static_cast<uint64_t>(std::count(data, data + got, '\n'));
    last = data[got - 1];
  }
  if (last != '\n') ++count;
  *lines = count;
  return Status::ok();
}

uint64_t lines_per_part(uint64_t total_lines, int32_t split_parts) {
  return total_lines / static_cast<uint32_t>(split_parts);
}
