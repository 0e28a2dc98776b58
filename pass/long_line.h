// Lines too long to hold: compared with the line before and written piece by piece as they stream.

#ifndef ZEMRA_PASS_LONG_LINE_H_
#define ZEMRA_PASS_LONG_LINE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pass/byte_buffer.h"
#include "pass/line_rule.h"
#include "pass/output.h"
#include "platform/file_system.h"

// A line that grows past this many bytes is not held in memory: it is compared and
// written piece by piece, and where its bytes are needed again they are read back by
// their offset, from the input or from the output. The fuzz build makes it small, with
// the read block.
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

// The shape of a line of `size` bytes in the text form `Text` (ByteText, or a UTF-16
// one) whose last bytes are `end`: its last two units, or all of it when it is shorter.
// A line of a size that is no whole number of units ends in a unit cut short, and so in
// no newline.
template <typename Text>
LineShape shape_of_end(uint64_t size, std::string_view end, LineEndRule rule) {
  LineShape shape;
  shape.size = size;
  shape.content = size;
  if (size % Text::UNIT_SIZE != 0) return shape;
  shape.ends = Text::ends_in_newline(end);
  if (rule == LineEndRule::kCrLf && shape.ends) {
    shape.content -= Text::UNIT_SIZE * (Text::unit_from_end(end, 2, '\r') ? 2 : 1);
  }
  return shape;
}

template <typename Text>
LineShape shape_of(std::string_view line, LineEndRule rule) {
  size_t end = std::min(line.size(), 2 * Text::UNIT_SIZE);
  return shape_of_end<Text>(line.size(), line.substr(line.size() - end), rule);
}

inline LineShape shape_of(std::string_view line, LineEndRule rule) {
  return shape_of<ByteText>(line, rule);
}

inline bool same_shape(const LineShape& a, const LineShape& b) {
  return a.content == b.content && a.ends == b.ends;
}

// A line that is not held in memory: where it lies in the file it is read back from.
struct LineInFile {
  uint64_t offset = 0;
  LineShape shape;
};

// Reads back bytes of lines that are not held in memory, by their offset: from the input
// where it can be read twice (a regular file), else from the output, which holds every
// line written with its content byte for byte (only a line end may have been rewritten);
// such an input has that one output, since a split reads its input twice.
// A read back that finds fewer bytes than were there before means the file was cut under
// the pass; that is a read error, never a shorter result. A failed read of the output is
// the output's failure, which its error() then gives.
class ReadBack {
 public:
  ReadBack(ReadableFile* input, Output* output) : input_(input), output_(output) {}

  // Makes room for its pieces; false when memory ran out.
  [[nodiscard]] bool start();

  // Whether the lines are read back from the output rather than from the input.
  bool from_output() const { return !input_->can_read_at(); }

  // Sets `*same` to whether `bytes` equal the file's bytes at `offset`. Fails with the
  // reason of a failed read, or when the file no longer has them all.
  [[nodiscard]] Status same(uint64_t offset, std::string_view bytes, bool* same);

  // Hands the `size` file bytes at `offset` to `sink` in pieces of at most a block, in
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
  Output* output_;
  ByteBuffer scratch_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LONG_LINE_H_
