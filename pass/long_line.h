// Lines too long to hold: compared with the line before and written piece by piece as they stream.

#ifndef ZEMRA_PASS_LONG_LINE_H_
#define ZEMRA_PASS_LONG_LINE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pass/byte_buffer.h"
#include "platform/file_system.h"

// A line that grows past this many bytes in a regular file is not held in memory: it is
// compared and written piece by piece, and read back from the input by its offset where
// its first bytes are needed again. The fuzz build makes it small, with the read block.
#ifndef ZEMRA_LONG_LINE_SIZE
#define ZEMRA_LONG_LINE_SIZE (size_t{4} << 20)
#endif

namespace zemra {
constexpr size_t LONG_LINE_SIZE = ZEMRA_LONG_LINE_SIZE;

// A line as the duplicate test sees it: two lines are equal when their contents have
// the same size and bytes and both or neither end with a newline. Under kBytes the
// content is the whole line, LF included; under kCrLf it is the line without its LF or
// CR LF.
struct LineShape {
  uint64_t size = 0;
  uint64_t content = 0;
  bool ends = false;  // it ends with an LF
};

// The shape of a line of `size` bytes whose last two bytes are `before_last` and `last`
// (either is any byte when the line is shorter).
LineShape shape_of(uint64_t size, char before_last, char last, LineEndRule rule);
LineShape shape_of(std::string_view line, LineEndRule rule);

inline bool same_shape(const LineShape& a, const LineShape& b) {
  return a.content == b.content && a.ends == b.ends;
}

// A line that is not held in memory: where it lies in the input.
struct LineInInput {
  uint64_t offset = 0;
  LineShape shape;
};

// Reads input bytes back by their offset, for lines that are not held in memory. A read
// back that finds fewer bytes than were there before means the file was cut under the
// pass; that is a read error, never a shorter result.
class ReadBack {
 public:
  explicit ReadBack(ReadableFile* input) : input_(input) {}

  // Makes room for its pieces; false when memory ran out.
  [[nodiscard]] bool start();

  // Sets `*same` to whether `bytes` equal the input's bytes at `offset`. Fails with the
  // reason of a failed read, or when the input no longer has them all.
  [[nodiscard]] Status same(uint64_t offset, std::string_view bytes, bool* same);

  // Hands the `size` input bytes at `offset` to `sink` in pieces of at most a block, in
  // order; stops at the first piece `sink` refuses (returns false), setting `*refused`.
  // Fails like same().
  template <typename Sink>
  [[nodiscard]] Status copy(uint64_t offset, uint64_t size, Sink sink, bool* refused) {
    *refused = false;
    while (size != 0) {
      std::string_view piece;
      Status status = read(offset, size, &piece);
      if (!status.is_ok()) return status;
      if (!sink(piece)) {
        *refused = true;
        return Status::ok();
      }
      offset += piece.size();
      size -= piece.size();
    }
    return Status::ok();
  }

 private:
  // Reads up to a block of the `size` bytes at `offset` into the scratch buffer.
  Status read(uint64_t offset, uint64_t size, std::string_view* piece);

  ReadableFile* input_;
  ByteBuffer scratch_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LONG_LINE_H_
