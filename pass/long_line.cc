/*
 * Reads bytes of a file back through one scratch buffer and compares them with bytes in memory
 * piece by piece; start() must succeed first, since its reserved capacity sets the piece size.
 */
#include "pass/long_line.h"

#include <algorithm>
#include <cstring>

#include "pass/read_block.h"

namespace zemra {

bool ReadBack::start() {
  return scratch_.reserve(READ_BLOCK_SIZE);
}

Status ReadBack::read(uint64_t offset, uint64_t size, std::string_view* piece) {
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, scratch_.capacity()));
  size_t got = 0;
  if (from_output()) {
    if (!output_->read_back(offset, scratch_.data(), wanted, &got)) return output_->error();
  } else {
    Status status = input_->read_at(offset, scratch_.data(), wanted, &got);
    if (!status.is_ok()) return status;
  }
  // A short read fails here, so copy() advances by exactly what it asked for.
  if (got != wanted) return Status::error(SOURCE_CHANGED);
  *piece = std::string_view(scratch_.data(), got);
  return Status::ok();
}

Status ReadBack::same(uint64_t offset, std::string_view bytes, bool* same) {
  *same = true;
  // Needs no look afterwards: a refusal only means a mismatch, which `*same` already holds.
  bool refused = false;
  Status status = copy(
      offset, bytes.size(),
      [&](std::string_view piece) {
        *same = std::memcmp(piece.data(), bytes.data(), piece.size()) == 0;
        // Keeps the front of `bytes` level with the next piece's offset.
        bytes.remove_prefix(piece.size());
        return *same;
      },
      &refused);
  return status;
}

}  // namespace zemra
