// The part bookkeeping of a split: when a part is full, and opening the next.

#ifndef ZEMRA_PASS_PART_SWITCH_H_
#define ZEMRA_PASS_PART_SWITCH_H_

#include <cstdint>
#include <limits>
#include <string>

#include "pass/output.h"
#include "platform/file_system.h"

namespace zemra {

// The part bookkeeping of one pass: the lines read into the current part, the switch to
// the next part when they reach lines_per_part(), and opening it. The last part (number
// N - 1, with N as an unsigned 32-bit number) takes all the lines that remain, however
// many there are, so at most N parts are written even when the input grew after the
// pre-count. Without splitting no switch ever falls due.
class PartSwitch {
 public:
  static constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

  // `lines_per_part` NEVER means no splitting; `split_parts` is then not used.
  PartSwitch(uint64_t lines_per_part, int32_t split_parts)
      : per_part_(lines_per_part),
        last_index_(split_parts == 0 ? 0 : uint64_t{static_cast<uint32_t>(split_parts)} - 1) {
    if (last_index_ == 0) per_part_ = NEVER;
  }

  // Counts the file's first line, which goes into part 0 whatever lines_per_part() is.
  void first_line() { count_ = 1; }

  // Counts the next line read; true when it opens the next part.
  bool due() { return count_++ >= per_part_; }

  // How many more lines go into the current part before a switch falls due, for a caller
  // that counts them in bulk with count().
  uint64_t lines_before_due() const { return count_ < per_part_ ? per_part_ - count_ : 0; }
  // Counts `lines` lines read, at most lines_before_due().
  void count(uint64_t lines) { count_ += lines; }

  // Finishes the current part of `output`, `duplicates` lines dropped so far, and starts
  // the next one, the part name of `name` with the next number, created beside `input`.
  // False when the current part could not be finished (output->error() gives the reason)
  // or the next one could not be created (create_failed()).
  bool open_next(Output* output, FileSystem* fs, const std::string& name, const ReadableFile& input,
                 uint64_t duplicates);

  bool create_failed() const { return create_failed_; }
  // The create failed for want of space, descriptors or memory.
  bool create_shortage() const { return create_shortage_; }
  // The number of the part open, or of the one that could not be created.
  uint64_t index() const { return index_; }

 private:
  uint64_t per_part_;
  uint64_t last_index_;
  uint64_t count_ = 0;  // lines read since the part opened (the opening line not counted)
  uint64_t index_ = 0;
  bool create_failed_ = false;
  bool create_shortage_ = false;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_PART_SWITCH_H_
