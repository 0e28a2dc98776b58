#include "pass/line_pass.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "pass/distinct_prefix.h"
#include "pass/distinct_scan.h"
#include "pass/utf16_text.h"

namespace zemra {

// The text form is known from the first bytes; each form has its own instance of the
// line loop, so 8-bit text pays nothing for UTF-16.
PassResult Pass::run() {
  if (!reader_.start()) return fail_input(Status::no_memory());
  hashing_ = check_ == ReadCheck::kHashed && input_->can_read_at();
  if (hashing_) reader_.hash_reads(&read_hash_);
  if (!alone_) {
    reader_.stop_read_ahead();
    output_->write_on_caller();
  } else if (input_->size_at_open() < HELPERS_MIN) {
    helpers_ = false;
    reader_.keep_first_blocks();
    output_->keep_first_blocks();
  } else if (input_->size_at_open() != ReadableFile::SIZE_UNKNOWN) {
    // Known to be large: the helpers start at the first block rather than after the small
    // ones (a 16 MiB file took 1.07 times cat's time on six cores after the small blocks,
    // 1.01 without them).
    reader_.start_large_blocks();
    output_->start_large_blocks();
  }
  if (seeded_) return run_text<ByteText>();
  if (const uint64_t from = distinct_start(); from != 0) {
    // The lines before `from` stay as they are: the pass takes on from its line, 8-bit
    // text, as from a first line.
    reader_.start_at(from);
    output_->pass_over(from);
    return run_text<ByteText>();
  }
  Status status = reader_.take_mark(&encoding_);
  if (!status.is_ok()) return fail_input(status);
  switch (encoding_) {
    case TextEncoding::kUtf16Le:
      return run_text<Utf16LeText>();
    case TextEncoding::kUtf16Be:
      return run_text<Utf16BeText>();
    default:
      return run_text<ByteText>();
  }
}

// In place over a large file, the lines that run from its start with no duplicate are
// found on several threads at once, each reading and scanning chunks of its own: one read
// ahead and one scan would each take a core, and a file with nothing to change would cost
// their handoffs. Where the output may not simply be the input (a hash of what is read, the
// text-mode rule) the pass reads from the start.
uint64_t Pass::distinct_start() {
  const uint64_t size = input_->size_at_open();
  if (!alone_ || !helpers_ || size == ReadableFile::SIZE_UNKNOWN || !output_->held() ||
      rule_ != LineEndRule::kBytes || check_ != ReadCheck::kNotCut || hashing_ ||
      !input_->can_read_at() || threads_allowed() < 2) {
    return 0;
  }
  return distinct_prefix(input_, size,
                         PrefixShape{PREFIX_CHUNK_SIZE, PREFIX_REACH, threads_allowed()});
}

template <typename Text>
PassResult Pass::run_text() {
  // Each output is a text file of its own: a UTF-16 one starts with the mark.
  if (!output_->append(Text::MARK)) return fail_output();
  for (;;) {
    if (!scan_lines<Text>()) return stopped();
    if (reader_.at_end()) break;
    // Lines too long to hold are streamed.
    if (reader_.streams(unread_)) {
      if (!take_long_line<Text>()) return stopped();
      continue;
    }
    // While the output is held as the input, its lines are only scanned, quicker than
    // they are read.
    reader_.read_on(output_->held());
    Status status = reader_.refill(unread_, &last_);
    if (!status.is_ok()) return fail_input(status);
  }
  // A file cut under the pass ended it early: the lines read are not the file's. Beside
  // the input, a file written under the pass gives lines of no version of it.
  Status status = check_ == ReadCheck::kNotCut ? input_->check_not_cut() : input_as_read();
  stopped_by_change_ = !status.is_ok();
  if (!status.is_ok()) return fail_input(status);
  PassResult result;
  result.duplicates = duplicates_;
  return result;
}

Status Pass::input_as_read() {
  if (!as_read_) {
    // The hash is whole once no block is being read ahead.
    reader_.stop_read_ahead();
    as_read_ = check_as_read(input_, hashing_ ? read_hash_.size() : reader_.bytes_read(),
                             hashing_ ? &read_hash_ : nullptr, encoding_);
  }
  return *as_read_;
}

bool Pass::place_waiting() {
  if (waiting_ == nullptr || waiting_->size() < waiting_most_) return true;
  reader_.wait_ahead();
  read_error_ = check_as_read(input_, hashing_ ? read_hash_.size() : reader_.bytes_read(),
                              hashing_ ? &read_hash_ : nullptr, encoding_, false);
  stopped_by_change_ = !read_error_.is_ok();
  if (stopped_by_change_) return false;
  PassResult placed = place_outputs(waiting_, PassResult{}, name_, false);
  if (placed.message.empty()) {
    waiting_->clear();  // placed, they make room for the parts to come
    return true;
  }
  placing_failure_ = std::move(placed);
  return false;
}

// A part that could not take its name: the part being written goes unplaced.
PassResult Pass::fail_placing() {
  output_->discard();
  return *placing_failure_;
}

// Lines that are kept are gathered into runs, which go to the output in one piece: at a
// dropped line, a part switch, a line end to rewrite, and the end of the bytes read.
template <typename Text>
bool Pass::scan_lines() {
  LineCursor<Text> lines = reader_.lines<Text>();
  const char* run_start = lines.position();
  // A long unfinished line carried over is taken by the general loop, whose scan goes on
  // where the last one stopped: the fast loop would scan it again from its start after
  // every refill, which costs the square of its length when it comes in small reads.
  const char* carried_end = reader_.carried() >= CARRIED_LINE_MIN
                                ? lines.position() + reader_.carried()
                                : lines.position();
  std::string_view line;
  for (;;) {
    if constexpr (std::is_same_v<Text, ByteText>) {
      if (fast_ && !last_in_file_ && lines.position() >= carried_end) {
        if (!emit(run_start, lines.position()) || !scan_fast(&lines)) return false;
        run_start = lines.position();
      }
    }
    if (!lines.next(&line)) break;
    if (!take_line<Text>(line, &run_start)) return false;
  }
  unread_ = lines.position();
  return emit(run_start, unread_);
}

// The general loop's step for one line; the run of kept lines before it starts at
// `*run_start`, which moves past what has gone to the output.
template <typename Text>
bool Pass::take_line(std::string_view line, const char** run_start) {
  const char* line_end = line.data() + line.size();
  if (have_last_) {
    if (parts_.due() && !switch_part<Text>(line.data(), run_start)) return false;
    bool duplicate = false;
    if (!test_duplicate<Text>(line, &duplicate)) return false;
    if (duplicate) {
      ++duplicates_;
      if (!emit(*run_start, line.data())) return false;
      *run_start = line_end;
      return true;
    }
  } else {
    take_first_line();
    if (seeded_) {
      // The seed is only compared with.
      last_ = line;
      *run_start = line_end;
      return true;
    }
  }
  return keep_line<Text>(line, run_start);
}

// The run so far ends the part; the next part starts at `line_start` with its mark.
template <typename Text>
bool Pass::switch_part(const char* line_start, const char** run_start) {
  if (!emit(*run_start, line_start)) return false;
  if (!parts_.open_next(output_, fs_, name_, *input_, duplicates_) || !place_waiting() ||
      !output_->append(Text::MARK)) {
    return false;
  }
  *run_start = line_start;
  return true;
}

// A kept line is the one the next is compared with; under the text-mode rule a bare LF
// ends the run, and is written as CR LF.
template <typename Text>
bool Pass::keep_line(std::string_view line, const char** run_start) {
  last_ = line;
  last_in_file_ = false;
  if (!Text::needs_crlf_end(line, rule_)) return true;
  rewrote_ = true;
  const char* line_end = line.data() + line.size();
  if (!emit(*run_start, line_end - Text::UNIT_SIZE) || !output_->append(Text::CRLF)) {
    return false;
  }
  *run_start = line_end;
  return true;
}

static_assert(SCAN_SLACK <= Output::TAIL_SLACK);
static_assert(PARTS_SCAN_SLACK - Output::TAIL_SLACK < PARTS_SCAN_MIN);

// Several parts only for a large span of a whole file with no part switch in it (a span
// holds no more lines than bytes), when the run's threads allow and the span before had
// short lines: the first large span is scanned in one part, and tells.
size_t Pass::scan_parts(size_t span, uint64_t left, size_t rest) {
  if (!alone_ || !helpers_ || !short_lines_ || span < PARTS_SCAN_MIN || left < rest) return 1;
  if (!parts_plan_) parts_plan_ = parts_plan_for_run();
  return parts_plan_->parts;
}

// The fast loop writes straight into the output block, as much as the block has room for
// at a time, and goes on in a fresh block while whole lines remain.
bool Pass::scan_fast(LineCursor<ByteText>* lines) {
  if (rule_ == LineEndRule::kCrLf) return scan_fast_crlf(lines);
  ScanLast last;
  last.set(last_);
  if (output_->held() && pass_held_lines(lines, &last)) return true;
  for (;;) {
    const char* from = lines->position();
    uint64_t left = parts_.lines_before_due();
    size_t rest = static_cast<size_t>(lines->end() - from);
    size_t span = std::min(rest, output_->room());
    ScanResult scanned;
    if (size_t parts = scan_parts(span, left, rest); parts > 1) {
      span = std::min(rest, output_->room() - (PARTS_SCAN_SLACK - Output::TAIL_SLACK));
      scanned =
          parts_plan_->on_writer
              ? scan_in_halves(from, from + span, &last, output_->tail(), output_)
              : scan_in_parts(from, from + span, &last, output_->tail(), scan_helpers_, parts - 1);
    } else {
      scanned = scan_kept_lines(from, from + span, left, &last, output_->tail());
    }
    output_->add_written(scanned.written);
    const size_t scanned_bytes = static_cast<size_t>(scanned.next - from);
    if (scanned_bytes >= PARTS_SCAN_MIN)
      short_lines_ = lines_want_parts(scanned_bytes, scanned.lines);
    duplicates_ += scanned.duplicates;
    parts_.count(scanned.lines);
    lines->skip_to(scanned.next);
    // Under the byte rule the line before the next one equals the last one written.
    if (scanned.lines != 0) last_ = std::string_view(last.data, last.size);
    if (scanned.lines == left || span == rest) return true;
    if (scanned.lines == 0 && output_->room() == Output::WRITE_BLOCK_SIZE) return true;
    if (!output_->hand_on_block()) return false;
  }
}

bool Pass::pass_held_lines(LineCursor<ByteText>* lines, ScanLast* last) {
  const char* from = lines->position();
  DistinctRun run = scan_distinct_lines(from, lines->end(), parts_.lines_before_due(), last);
  output_->pass_over(static_cast<uint64_t>(run.next - from));
  parts_.count(run.lines);
  lines->skip_to(run.next);
  if (run.lines != 0) last_ = std::string_view(last->data, last->size);
  return !run.at_duplicate;
}

// The same under the text-mode rule, where each kept line takes a CR LF of its own: a
// block takes lines while their results fit.
bool Pass::scan_fast_crlf(LineCursor<ByteText>* lines) {
  ScanLast last;
  last.set(last_);
  for (;;) {
    uint64_t left = parts_.lines_before_due();
    CrlfScanResult scanned = scan_kept_crlf_lines(lines->position(), lines->end(), left, &last,
                                                  output_->tail(), output_->room());
    output_->add_written(scanned.scan.written);
    duplicates_ += scanned.scan.duplicates;
    parts_.count(scanned.scan.lines);
    rewrote_ |= scanned.rewrote;
    lines->skip_to(scanned.scan.next);
    last_ = std::string_view(last.data, last.size);
    if (scanned.scan.lines == left || !scanned.full) return true;
    // A line whose result is larger than a block goes the line by line way.
    if (scanned.scan.lines == 0 && output_->room() == Output::WRITE_BLOCK_SIZE) return true;
    if (!output_->hand_on_block()) return false;
  }
}

template <typename Text>
bool Pass::test_duplicate(std::string_view line, bool* duplicate) {
  if (!last_in_file_) {
    *duplicate = Text::lines_equal(last_, line, rule_);
    return true;
  }
  LineShape shape = shape_of<Text>(line, rule_);
  *duplicate = false;
  if (!same_shape(shape, last_long_.shape)) return true;
  Status status = read_back_.same(last_long_.offset, line.substr(0, shape.content), duplicate);
  // The line held stands for the one in the file from now on: they are equal.
  if (*duplicate) {
    last_ = line;
    last_in_file_ = false;
  }
  return read_back_ok(status);
}

bool Pass::read_back_ok(Status status) {
  if (status.is_ok()) return true;
  if (output_->error().is_ok()) read_error_ = std::move(status);
  return false;
}

PassResult Pass::fail_output() {
  PassResult result;
  if (parts_.create_failed()) {
    result = failed("Failed to create split file " + std::to_string(parts_.index()) + "\n", false);
    result.shortage = parts_.create_shortage();
  } else {
    result =
        output_->source_failed() ? read_failed(name_, output_->error()) : write_failed(*output_);
    output_->discard();
  }
  result.duplicates = duplicates_;
  return result;
}

// A read error, or no memory for a long line: the output so far is incomplete. A write
// that failed before it is reported first: it came first.
PassResult Pass::fail_input(const Status& status) {
  if (!output_->settle()) return fail_output();
  output_->discard();
  PassResult result = read_failed(name_, status);
  result.duplicates = duplicates_;
  return result;
}

}  // namespace zemra
