// The pass over the lines of one input: the duplicate test, the part switch and the writes.

#ifndef ZEMRA_PASS_LINE_PASS_H_
#define ZEMRA_PASS_LINE_PASS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pass/background.h"
#include "pass/line_reader.h"
#include "pass/line_rule.h"
#include "pass/line_scan.h"
#include "pass/long_line.h"
#include "pass/output.h"
#include "pass/part_switch.h"
#include "pass/parts_scan.h"
#include "pass/pass_result.h"
#include "pass/read_check.h"
#include "pass/read_hash.h"
#include "pass/thread_pool.h"
#include "platform/file_system.h"

namespace zemra {

// How a pass over a stretch of a file differs from one over a whole file.
struct PassStretch {
  // The stretch starts with the line before its first one, 8-bit text: that line is only
  // compared with, as the last line written, and is neither written nor counted.
  bool seeded = false;
  // The pass is the only one over its file and may use threads of the pool: to read a
  // block ahead, write on another thread and scan large spans in parts. False for a pass
  // beside others, which reads no block ahead, writes on its own thread and scans in one
  // piece.
  bool alone = true;
};

// An input smaller than this (by its size when opened) is read and written in small blocks
// on the calling thread alone: below it, helper threads and the large blocks they work on
// cost more than they save. Measured with -k over log lines on six cores, against cat: at
// 4 MiB 1.04 alone and 1.74 with helpers, at 8 MiB 1.18 and 1.48, at 16 MiB 1.25 and
// 1.11, at 32 MiB 1.21 and 0.80.
#ifndef ZEMRA_HELPERS_MIN
#define ZEMRA_HELPERS_MIN (uint64_t{12} << 20)
#endif
constexpr uint64_t HELPERS_MIN = ZEMRA_HELPERS_MIN;

// An unfinished line of this many bytes or more, carried over a refill, is scanned on
// from where the last scan stopped rather than from its start.
constexpr size_t CARRIED_LINE_MIN = 4096;

// One file's pass from its first line to its end: the duplicate test, the part switch
// and the writes, over the lines the reader hands out.
class Pass {
 public:
  Pass(FileSystem* fs, const std::string& name, ReadableFile* input, Output* output,
       PartSwitch parts, PassStretch stretch = PassStretch{}, ReadCheck check = ReadCheck::kNotCut)
      : fs_(fs),
        name_(name),
        input_(input),
        reader_(input),
        output_(output),
        rule_(fs->line_end_rule()),
        parts_(parts),
        seeded_(stretch.seeded),
        alone_(stretch.alone),
        check_(check) {}

  // Runs the pass into the output, which is open on the first output file. The result
  // has no message on success; on failure the output is already discarded when the
  // failure left it incomplete. Once the last byte is read the input is checked as
  // `check` asks: a pass whose input is not as it was read fails with that reason.
  PassResult run();

  // For a split whose parts wait in `held` until its end: once `most` of them wait, they
  // are placed if the input is as it was read so far, so that no more wait at once. A
  // change after that refuses only the parts still to come.
  void place_waiting_parts(HeldOutputs* held, size_t most) {
    waiting_ = held;
    waiting_most_ = most;
  }

  // After run(): the check of ReadCheck::kWatched or kHashed over what the pass read, for
  // a pass that failed after it completed outputs that are still to be placed. Made once.
  Status input_as_read();

  // Whether the pass stopped because the input was not as it was read (see `check`).
  bool stopped_by_change() const { return stopped_by_change_; }

  // Whether a line end was written otherwise than it was read (a bare LF as CR LF). With
  // no line dropped either, the output is the input byte for byte.
  bool rewrote_line_ends() const { return rewrote_; }
  // Whether the output so far is the input byte for byte: no line was dropped and none
  // rewritten. True until the first line that makes it differ has been counted, before any
  // of its effect reaches the output.
  bool output_is_input() const { return duplicates_ == 0 && !rewrote_; }

 private:
  // Where a pass in place may take on from, the lines before it known to stay as they
  // are; 0 for the input's start.
  uint64_t distinct_start();
  // The pass over text of the form `Text`, from the first line on.
  template <typename Text>
  PassResult run_text();
  // Runs the lines read so far through the duplicate test into the output. False when
  // the output failed or the next part could not be had.
  template <typename Text>
  bool scan_lines();
  // The general loop's steps for one line: the seed, the part switch, the duplicate test
  // and the CR LF rewrite. The run of kept lines not yet written starts at `*run_start`.
  // False when the output failed or the next part could not be had.
  template <typename Text>
  bool take_line(std::string_view line, const char** run_start);
  template <typename Text>
  bool switch_part(const char* line_start, const char** run_start);
  template <typename Text>
  bool keep_line(std::string_view line, const char** run_start);
  // Takes the lines ahead of `*lines` through the byte rule's fast loop and moves the
  // cursor past them. It stops where a line needs the general loop: a part switch, the
  // line that does not end in the bytes read, one longer than an output block. False
  // when the output failed.
  bool scan_fast(LineCursor<ByteText>* lines);
  // While the output is held as the input, the fast loop's lines are only scanned, up to
  // the first duplicate, and the output moves past them. True when that took every line
  // the fast loop may take; false at a duplicate, which the gathering loop takes on.
  bool pass_held_lines(LineCursor<ByteText>* lines, ScanLast* last);
  bool scan_fast_crlf(LineCursor<ByteText>* lines);
  // Sets `*duplicate` to whether `line` equals the last line written. False when that
  // line had to be read back and the read failed (read_error_ says why).
  template <typename Text>
  bool test_duplicate(std::string_view line, bool* duplicate);

  // The line that starts at unread_ and has grown too long to hold, streamed through the
  // same steps as any other line: counted for the part switch, compared piece by piece
  // with the last line written and, once known to differ, written, its pieces already
  // passed taken from the last line, which they equal. False when the output or a read
  // failed. Defined in streamed_line.cc.
  template <typename Text>
  bool take_long_line();
  struct Streamed;
  template <typename Text>
  bool stream_piece(Streamed* line, std::string_view piece);
  bool same_as_last(uint64_t at, std::string_view bytes, bool* same);
  template <typename Text>
  bool write_streamed(Streamed* line, std::string_view piece);
  template <typename Text>
  bool put_line_bytes(Streamed* line, std::string_view bytes);
  template <typename Text>
  bool end_streamed(Streamed* line);
  // Takes the status of a read back: false when it failed, with read_error_ set unless
  // it was the output that failed.
  bool read_back_ok(Status status);
  template <typename Text>
  LineShape last_shape() const {
    return last_in_file_ ? last_long_.shape : shape_of<Text>(last_, rule_);
  }

  // The file's first line goes into part 0 and has no line before it; the fast loop may
  // take over from the next one.
  void take_first_line() {
    parts_.first_line();
    have_last_ = true;
    fast_ = true;
  }

  // Adds the bytes [from, to) of the buffer to the output.
  bool emit(const char* from, const char* to) {
    return from == to || put(std::string_view(from, static_cast<size_t>(to - from)));
  }
  // Adds `bytes`, the input's own, to the output; while the output is held as the input
  // (Output::held), they are there already, and the output only moves past them.
  bool put(std::string_view bytes) {
    if (!output_->held()) return output_->append(bytes);
    output_->pass_over(bytes.size());
    return true;
  }
  PassResult fail_output();
  PassResult fail_input(const Status& status);
  // The failure that stopped the pass: a read error if there is one, else the output's.
  PassResult stopped() {
    return placing_failure_      ? fail_placing()
           : read_error_.is_ok() ? fail_output()
                                 : fail_input(read_error_);
  }
  // Places the waiting parts once they are many (see place_waiting_parts). False when the
  // input changed (read_error_) or a part could not take its name (placing_failure_).
  bool place_waiting();
  PassResult fail_placing();
  HeldOutputs* waiting_ = nullptr;
  size_t waiting_most_ = 0;
  std::optional<PassResult> placing_failure_;

  FileSystem* fs_;
  const std::string name_;
  ReadableFile* input_;
  LineReader reader_;
  Output* output_;
  LineEndRule rule_;
  PartSwitch parts_;
  bool seeded_;  // the first line is the seed: see PassStretch
  bool rewrote_ = false;
  bool alone_;
  ReadCheck check_;
  TextEncoding encoding_ = TextEncoding::kBytes;
  bool hashing_ = false;
  ReadHash read_hash_;  // of the bytes read, when hashing_
  std::optional<Status> as_read_;
  bool stopped_by_change_ = false;
  bool helpers_ = true;        // the input is large enough for helper threads: see HELPERS_MIN
  std::string_view last_;      // the last line written, when it is held
  bool last_in_file_ = false;  // it is too long to hold: then it is last_long_
  LineInFile last_long_;
  ReadBack read_back_{input_, output_};
  Status read_error_ = Status::ok();
  bool have_last_ = false;
  bool fast_ = false;             // the fast loop takes over once the first line is known
  const char* unread_ = nullptr;  // where the lines not yet scanned begin
  uint64_t duplicates_ = 0;
  // Large spans of the fast loop are scanned in parts, all but one on other threads, where
  // the run allows the threads: how, asked at the first large span.
  std::optional<PartsPlan> parts_plan_;
  bool short_lines_ = false;  // the last large span scanned had lines short enough for parts
  size_t scan_parts(size_t span, uint64_t left, size_t rest);
  // Last, so that they end before what their scans read and write.
  BackgroundJob scan_helpers_[SCAN_PARTS_MAX - 1];
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_PASS_H_
