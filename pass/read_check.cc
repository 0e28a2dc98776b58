/*
 * Settles whether an input changed under a pass, cheapest test first: a look, then the size, and
 * only then a second read. That read feeds one sink, which rehashes the bytes and keeps the last
 * two for the line-end test.
 */
#include "pass/read_check.h"

#include "pass/long_line.h"

namespace zemra {

namespace {

// The last bytes read back end a line of the text form.
bool ends_at_line_end(uint64_t size, const char (&last)[2], TextEncoding encoding) {
  if (size == 0) return true;
  switch (encoding) {
    case TextEncoding::kUtf16Le:
      // The size must be even, or the two bytes would straddle two UTF-16 units instead of forming
      // one.
      return size == UTF16_MARK_SIZE || (size % 2 == 0 && last[0] == '\n' && last[1] == '\0');
    case TextEncoding::kUtf16Be:
      return size == UTF16_MARK_SIZE || (size % 2 == 0 && last[0] == '\0' && last[1] == '\n');
    default:
      return last[1] == ByteText::LINE_END;
  }
}

}  // namespace

Status check_as_read(ReadableFile* input, uint64_t bytes_read, const ReadHash* read,
                     TextEncoding encoding, bool at_end) {
  InputLook look;
  Status status = input->look(&look);
  if (!status.is_ok()) return status;
  if (!look.changed) return Status::ok();
  if (read == nullptr || look.size < bytes_read) return Status::error(SOURCE_CHANGED);
  ReadBack back(input, nullptr);  // only an input read by offset is hashed
  if (!back.start()) return Status::no_memory();
  ReadHash again;
  char last[2] = {};
  bool refused = false;
  auto sink = [&](std::string_view piece) {
    again.add(piece);
    // A one-byte piece moves the older byte down, so a pair cut between pieces survives: '\n' and
    // then '\0' leave {'\n', '\0'}.
    last[0] = piece.size() >= 2 ? piece[piece.size() - 2] : last[1];
    last[1] = piece.back();
    return true;
  };
  status = back.copy(0, bytes_read, sink, &refused);
  if (!status.is_ok()) return status;
  if (again.value() != read->value() || (at_end && !ends_at_line_end(bytes_read, last, encoding))) {
    return Status::error(SOURCE_CHANGED);
  }
  return Status::ok();
}

}  // namespace zemra
