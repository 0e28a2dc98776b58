#include "pass/line_pass.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "pass/utf16_text.h"

namespace zemra {

PassResult failed(std::string message, bool io_error) {
  PassResult result;
  result.message = std::move(message);
  result.io_error = io_error;
  return result;
}

PassResult read_failed(const std::string& name, const Status& status) {
  PassResult result = failed("Failed to read file " + name + ": " + status.reason() + "\n", true);
  result.shortage = status.is_shortage();
  return result;
}

PassResult write_failed(const std::string& name, const Status& status) {
  PassResult result = failed("Failed to write file " + name + ": " + status.reason() + "\n", true);
  result.shortage = status.is_shortage();
  return result;
}

PassResult write_failed(const Output& output) {
  return write_failed(output.name(), output.error());
}

// A complete output that could not be placed: in place the input changed while it was
// read, or the result could not take the input's name, which the message then gives.
PassResult finish_failed(const Output& output, const std::string& name, bool replacing) {
  if (output.source_changed()) return read_failed(name, output.error());
  if (replacing && output.placing_failed()) return write_failed(name, output.error());
  return write_failed(output);
}

PassResult place_outputs(HeldOutputs* held, PassResult done, const std::string& name,
                         bool replacing) {
  for (HeldOutput& output : *held) {
    CommitStatus committed = output.file->commit();
    output.file.reset();
    if (committed.status.is_ok()) continue;
    PassResult result;
    if (committed.source_changed) {
      result = read_failed(name, committed.status);
    } else {
      result = write_failed(replacing ? name : output.name, committed.status);
    }
    result.duplicates = output.duplicates;
    result.output_created = true;
    held->clear();
    return result;
  }
  held->clear();
  return done;
}

// The text form is known from the first bytes; each form has its own instance of the
// line loop, so 8-bit text pays nothing for UTF-16.
PassResult Pass::run() {
  if (!reader_.start()) return fail_input(Status::no_memory());
  hashing_ = check_ == ReadCheck::kHashed && input_->can_read_at();
  if (hashing_) reader_.hash_reads(&read_hash_);
  if (!alone_) {
    reader_.stop_read_ahead();
    output_->write_on_caller();
  }
  if (seeded_) return run_text<ByteText>();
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

template <typename Text>
PassResult Pass::run_text() {
  // Each output is a text file of its own: a UTF-16 one starts with the mark.
  if (!output_->append(Text::MARK)) return fail_output();
  for (;;) {
    if (!scan_lines<Text>()) return stopped();
    if (reader_.at_end()) break;
    // Lines too long to hold are streamed in 8-bit text; UTF-16 ones are held.
    if constexpr (std::is_same_v<Text, ByteText>) {
      if (reader_.streams(unread_)) {
        if (!take_long_line()) return stopped();
        continue;
      }
    }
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
  if (placed.message.empty()) return true;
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
  std::string_view line;
  for (;;) {
    if constexpr (std::is_same_v<Text, ByteText>) {
      if (fast_ && !last_in_input_) {
        if (!emit(run_start, lines.position()) || !scan_fast(&lines)) return false;
        run_start = lines.position();
      }
    }
    if (!lines.next(&line)) break;
    const char* line_end = line.data() + line.size();
    if (!have_last_) {
      take_first_line();
      if (seeded_) {
        last_ = line;
        run_start = line_end;
        continue;
      }
    } else {
      if (parts_.due()) {
        if (!emit(run_start, line.data())) return false;
        if (!parts_.open_next(output_, fs_, name_, *input_, duplicates_) || !place_waiting() ||
            !output_->append(Text::MARK)) {
          return false;
        }
        run_start = line.data();
      }
      bool duplicate = false;
      if (!test_duplicate<Text>(line, &duplicate)) return false;
      if (duplicate) {
        ++duplicates_;
        if (!emit(run_start, line.data())) return false;
        run_start = line_end;
        continue;
      }
    }
    last_ = line;
    last_in_input_ = false;
    if (Text::needs_crlf_end(line, rule_)) {
      rewrote_ = true;
      if (!emit(run_start, line_end - Text::UNIT_SIZE) || !output_->append(Text::CRLF)) {
        return false;
      }
      run_start = line_end;
    }
  }
  unread_ = lines.position();
  return emit(run_start, unread_);
}

static_assert(SCAN_SLACK <= Output::TAIL_SLACK);
static_assert(PARTS_SCAN_SLACK - Output::TAIL_SLACK < PARTS_SCAN_MIN);

// Several parts only for a large span of a whole file with no part switch in it (a span
// holds no more lines than bytes), when the run's threads allow.
size_t Pass::scan_parts(size_t span, uint64_t left, size_t rest) {
  if (!alone_ || span < PARTS_SCAN_MIN || left < rest) return 1;
  if (scan_parts_ == 0) scan_parts_ = scan_parts_for_run();
  return scan_parts_;
}

// The fast loop writes straight into the output block, as much as the block has room for
// at a time, and goes on in a fresh block while whole lines remain.
bool Pass::scan_fast(LineCursor<ByteText>* lines) {
  if (rule_ == LineEndRule::kCrLf) return scan_fast_crlf(lines);
  ScanLast last;
  last.set(last_);
  for (;;) {
    const char* from = lines->position();
    uint64_t left = parts_.lines_before_due();
    size_t rest = static_cast<size_t>(lines->end() - from);
    size_t span = std::min(rest, output_->room());
    ScanResult scanned;
    if (size_t parts = scan_parts(span, left, rest); parts > 1) {
      span = std::min(rest, output_->room() - (PARTS_SCAN_SLACK - Output::TAIL_SLACK));
      scanned = scan_in_parts(from, from + span, &last, output_->tail(), scan_helpers_, parts - 1);
    } else {
      scanned = scan_kept_lines(from, from + span, left, &last, output_->tail());
    }
    output_->commit(scanned.written);
    duplicates_ += scanned.duplicates;
    parts_.count(scanned.lines);
    lines->skip_to(scanned.next);
    // Under the byte rule the line before the next one equals the last one written.
    if (scanned.lines != 0) last_ = std::string_view(last.data, last.size);
    if (scanned.lines == left || span == rest) return true;
    if (scanned.lines == 0 && output_->room() == Output::WRITE_BLOCK_SIZE) return true;
    if (!output_->flush()) return false;
  }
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
    output_->commit(scanned.scan.written);
    duplicates_ += scanned.scan.duplicates;
    parts_.count(scanned.scan.lines);
    rewrote_ |= scanned.rewrote;
    lines->skip_to(scanned.scan.next);
    last_ = std::string_view(last.data, last.size);
    if (scanned.scan.lines == left || !scanned.full) return true;
    // A line whose result is larger than a block goes the line by line way.
    if (scanned.scan.lines == 0 && output_->room() == Output::WRITE_BLOCK_SIZE) return true;
    if (!output_->flush()) return false;
  }
}

template <typename Text>
bool Pass::test_duplicate(std::string_view line, bool* duplicate) {
  if (!last_in_input_) {
    *duplicate = Text::lines_equal(last_, line, rule_);
    return true;
  }
  LineShape shape = shape_of(line, rule_);
  *duplicate = false;
  if (!same_shape(shape, last_long_.shape)) return true;
  read_error_ = read_back_.same(last_long_.offset, line.substr(0, shape.content), duplicate);
  // The line held stands for the one in the input from now on: they are equal.
  if (*duplicate) {
    last_ = line;
    last_in_input_ = false;
  }
  return read_error_.is_ok();
}

// What is known of a line being streamed.
struct Pass::Streamed {
  uint64_t offset = 0;    // where it starts in the input
  uint64_t size = 0;      // its bytes passed so far
  uint64_t written = 0;   // of them, the bytes written
  char tail[2] = {};      // the last two bytes passed
  char last_written = 0;  // the last byte written
  bool same = false;      // it may still equal the last line written
  bool seed = false;      // it is a stretch's seed: only compared with, never written
};

bool Pass::take_long_line() {
  // From here on the input is also read by offset.
  reader_.stop_read_ahead();
  if (!read_back_.start()) {
    read_error_ = Status::no_memory();
    return false;
  }
  Streamed line;
  line.offset = reader_.offset_of(unread_);
  line.same = have_last_;
  line.seed = seeded_ && !have_last_;
  if (!have_last_) {
    take_first_line();
  } else if (parts_.due() &&
             (!parts_.open_next(output_, fs_, name_, *input_, duplicates_) || !place_waiting())) {
    return false;
  }
  std::string_view piece = reader_.unconsumed(unread_);
  for (;;) {
    const void* newline = std::memchr(piece.data(), '\n', piece.size());
    if (newline != nullptr) {
      piece = piece.substr(
          0, static_cast<size_t>(static_cast<const char*>(newline) - piece.data()) + 1);
    }
    if (!stream_piece(&line, piece)) return false;
    if (newline != nullptr) {
      reader_.consume_to(piece.data() + piece.size());
      break;
    }
    // All read is passed: the next block comes into the buffer in its place.
    read_error_ = reader_.refill(piece.data() + piece.size(), &last_);
    if (!read_error_.is_ok()) return false;
    piece = reader_.unconsumed();
    if (piece.empty()) break;  // the end of input ends the line
  }
  return end_streamed(&line);
}

// Under kCrLf the bytes of a line past the last one's content are its line end at best,
// so they are not compared: the shapes are, at the end.
bool Pass::stream_piece(Streamed* line, std::string_view piece) {
  if (piece.empty()) return true;
  uint64_t at = line->size;
  line->size += piece.size();
  line->tail[0] = piece.size() >= 2 ? piece[piece.size() - 2] : line->tail[1];
  line->tail[1] = piece.back();
  if (line->same) {
    LineShape last = last_shape();
    uint64_t longest_equal = last.content + (rule_ == LineEndRule::kCrLf ? 2 : 0);
    if (line->size > longest_equal) {
      line->same = false;
    } else if (at < last.content) {
      size_t compared = static_cast<size_t>(std::min<uint64_t>(piece.size(), last.content - at));
      if (!same_as_last(at, piece.substr(0, compared), &line->same)) return false;
    }
  }
  return line->same || line->seed || write_streamed(line, piece);
}

// Compares `bytes` with those of the last line written from its byte `at` on.
bool Pass::same_as_last(uint64_t at, std::string_view bytes, bool* same) {
  if (!last_in_input_) {
    *same = std::memcmp(last_.data() + at, bytes.data(), bytes.size()) == 0;
    return true;
  }
  read_error_ = read_back_.same(last_long_.offset + at, bytes, same);
  return read_error_.is_ok();
}

// Writes the line's bytes up to the end of `piece`, the last of those passed: the ones
// before it not yet written are read back from the input first.
bool Pass::write_streamed(Streamed* line, std::string_view piece) {
  uint64_t before = line->size - piece.size();
  if (line->written < before) {
    bool refused = false;
    auto sink = [&](std::string_view bytes) { return put_line_bytes(line, bytes); };
    read_error_ =
        read_back_.copy(line->offset + line->written, before - line->written, sink, &refused);
    if (!read_error_.is_ok() || refused) return false;
  }
  return put_line_bytes(line, piece);
}

// Writes the next bytes of a streamed line; its LF, when it comes, as CR LF if the rule
// asks for it.
bool Pass::put_line_bytes(Streamed* line, std::string_view bytes) {
  if (bytes.empty()) return true;
  char before = bytes.size() >= 2 ? bytes[bytes.size() - 2] : line->last_written;
  bool has_before = line->written + bytes.size() >= 2;
  line->written += bytes.size();
  line->last_written = bytes.back();
  if (rule_ == LineEndRule::kCrLf && bytes.back() == '\n' && !(has_before && before == '\r')) {
    rewrote_ = true;
    return emit(bytes.data(), bytes.data() + bytes.size() - 1) && output_->append("\r\n");
  }
  return output_->append(bytes);
}

// A line that was the same piece by piece is a duplicate when it also ends as the last
// line does; otherwise it is written whole, read back. It is the last line written then.
bool Pass::end_streamed(Streamed* line) {
  LineShape shape = shape_of(line->size, line->tail[0], line->tail[1], rule_);
  if (line->same && same_shape(shape, last_shape())) {
    ++duplicates_;
    return true;
  }
  if (line->same && !write_streamed(line, std::string_view())) return false;
  last_ = std::string_view();
  last_in_input_ = true;
  last_long_ = LineInInput{line->offset, shape};
  return true;
}

PassResult Pass::fail_output() {
  PassResult result;
  if (parts_.create_failed()) {
    result = failed("Failed to create split file " + std::to_string(parts_.index()) + "\n", false);
    result.shortage = parts_.create_shortage();
  } else {
    result = write_failed(*output_);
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
