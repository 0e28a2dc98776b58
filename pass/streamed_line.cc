// Lines too long to hold, streamed through the pass piece by piece (Pass::take_long_line),
// in 8-bit and in UTF-16 text, from any input: where a line's bytes are needed again they
// are read back from the input by their offset, or, from an input that cannot be read
// twice, from the output, which holds the last line written.

#include <algorithm>
#include <cstring>

#include "pass/line_pass.h"
#include "pass/utf16_text.h"

namespace zemra {

namespace {

// One past the first newline among the bytes of `piece`, which starts on a unit; nullptr
// when it holds none.
template <typename Text>
const char* end_of_line(std::string_view piece) {
  if constexpr (Text::UNIT_SIZE == 1) {
    const void* newline = std::memchr(piece.data(), Text::LINE_END, piece.size());
    return newline == nullptr ? nullptr : static_cast<const char*>(newline) + 1;
  } else {
    typename Text::Finder finder;
    finder.reset(piece.data(), piece.data() + piece.size());
    const char* newline = finder.next();
    return newline == nullptr ? nullptr : newline + 1;
  }
}

constexpr size_t TAIL_SIZE = 4;  // two units of UTF-16

}  // namespace

// What is known of a line being streamed.
struct Pass::Streamed {
  uint64_t offset = 0;          // where it starts in the file lines are read back from
  uint64_t size = 0;            // its bytes passed so far
  uint64_t written = 0;         // of them, the bytes written
  char tail[TAIL_SIZE] = {};    // the last bytes passed, the latest last
  char beyond[TAIL_SIZE] = {};  // while it is the same: its bytes past the last line's content
  bool same = false;            // it may still equal the last line written
  bool seed = false;            // it is a stretch's seed: only compared with, never written
  bool complete = false;        // its last piece, which ends with its newline, is passed

  void keep_tail(std::string_view piece) {
    size_t n = std::min(piece.size(), TAIL_SIZE);
    std::memmove(tail, tail + n, TAIL_SIZE - n);
    std::memcpy(tail + TAIL_SIZE - n, piece.data() + piece.size() - n, n);
  }
  // Its last two units, or all of it when it is shorter.
  template <typename Text>
  std::string_view end() const {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, 2 * Text::UNIT_SIZE));
    return std::string_view(tail + TAIL_SIZE - n, n);
  }
};

template <typename Text>
bool Pass::take_long_line() {
  // From here on a regular input is also read by offset.
  if (!read_back_.from_output()) reader_.stop_read_ahead();
  if (!read_back_.start()) {
    read_error_ = Status::no_memory();
    return false;
  }
  Streamed line;
  line.same = have_last_;
  line.seed = seeded_ && !have_last_;
  if (!have_last_) {
    take_first_line();
  } else if (parts_.due() && (!parts_.open_next(output_, fs_, name_, *input_, duplicates_) ||
                              !place_waiting() || !output_->append(Text::MARK))) {
    return false;
  }
  line.offset = read_back_.from_output() ? output_->position() : reader_.offset_of(unread_);
  std::string_view piece = reader_.unconsumed(unread_);
  for (;;) {
    const char* line_end = end_of_line<Text>(piece);
    if (line_end != nullptr) {
      piece = piece.substr(0, static_cast<size_t>(line_end - piece.data()));
      line.complete = true;
    } else if (!reader_.at_end()) {
      // A unit cut by the end of the bytes read waits for the rest of it.
      piece.remove_suffix(piece.size() % Text::UNIT_SIZE);
    }
    if (!stream_piece<Text>(&line, piece)) return false;
    if (line_end != nullptr) {
      reader_.consume_to(line_end);
      break;
    }
    // All read is passed: the next block comes into the buffer in its place.
    read_error_ = reader_.refill(piece.data() + piece.size(), &last_);
    if (!read_error_.is_ok()) return false;
    piece = reader_.unconsumed();
    if (piece.empty()) break;  // the end of input ends the line
  }
  return end_streamed<Text>(&line);
}

// Under kCrLf the bytes of a line past the last one's content are its line end at best,
// so they are not compared but kept: the shapes are compared at the end.
template <typename Text>
bool Pass::stream_piece(Streamed* line, std::string_view piece) {
  if (piece.empty()) return true;
  uint64_t at = line->size;
  line->size += piece.size();
  line->keep_tail(piece);
  if (line->same) {
    LineShape last = last_shape<Text>();
    uint64_t longest_equal = last.content + (rule_ == LineEndRule::kCrLf ? Text::CRLF.size() : 0);
    if (line->size > longest_equal) {
      line->same = false;
    } else if (at < last.content) {
      size_t compared = static_cast<size_t>(std::min<uint64_t>(piece.size(), last.content - at));
      if (!same_as_last(at, piece.substr(0, compared), &line->same)) return false;
    }
    if (line->same && line->size > last.content) {
      uint64_t from = std::max(at, last.content);
      std::memcpy(line->beyond + (from - last.content), piece.data() + (from - at),
                  static_cast<size_t>(line->size - from));
    }
  }
  return line->same || line->seed || write_streamed<Text>(line, piece);
}

// Compares `bytes` with those of the last line written from its byte `at` on.
bool Pass::same_as_last(uint64_t at, std::string_view bytes, bool* same) {
  if (!last_in_file_) {
    *same = std::memcmp(last_.data() + at, bytes.data(), bytes.size()) == 0;
    return true;
  }
  return read_back_ok(read_back_.same(last_long_.offset + at, bytes, same));
}

// Writes the line's bytes up to the end of `piece`, the last of those passed. The bytes
// before it not yet written were found equal to the last line's, and are taken from it;
// those past its content were kept aside.
template <typename Text>
bool Pass::write_streamed(Streamed* line, std::string_view piece) {
  uint64_t before = line->size - piece.size();
  LineShape last = last_shape<Text>();
  uint64_t from_last = std::min(before, last.content);
  if (line->written < from_last) {
    uint64_t size = from_last - line->written;
    if (!last_in_file_) {
      if (!put_line_bytes<Text>(line, last_.substr(line->written, size))) return false;
    } else {
      bool refused = false;
      auto sink = [&](std::string_view bytes) { return put_line_bytes<Text>(line, bytes); };
      Status status = read_back_.copy(last_long_.offset + line->written, size, sink, &refused);
      if (!read_back_ok(status) || refused) return false;
    }
  }
  if (line->written < before) {
    size_t from = static_cast<size_t>(line->written - last.content);
    size_t size = static_cast<size_t>(before - line->written);
    if (!put_line_bytes<Text>(line, std::string_view(line->beyond + from, size))) return false;
  }
  return put_line_bytes<Text>(line, piece);
}

// Writes the next bytes of a streamed line; under kCrLf its newline, when it ends in a
// bare one, as CR LF.
template <typename Text>
bool Pass::put_line_bytes(Streamed* line, std::string_view bytes) {
  if (bytes.empty()) return true;
  uint64_t at = line->written;
  line->written += bytes.size();
  if (!line->complete || rule_ != LineEndRule::kCrLf) return put(bytes);
  LineShape shape = shape_of_end<Text>(line->size, line->end<Text>(), rule_);
  if (!shape.ends || shape.size - shape.content != Text::UNIT_SIZE) return put(bytes);
  uint64_t body = line->size - Text::UNIT_SIZE;
  size_t kept = at >= body ? 0 : static_cast<size_t>(std::min<uint64_t>(bytes.size(), body - at));
  if (!put(bytes.substr(0, kept))) return false;
  if (line->written != line->size) return true;
  rewrote_ = true;
  return output_->append(Text::CRLF);
}

// A line that was the same piece by piece is a duplicate when it also ends as the last
// line does; otherwise it is written whole. It is the last line written then.
template <typename Text>
bool Pass::end_streamed(Streamed* line) {
  LineShape shape = shape_of_end<Text>(line->size, line->end<Text>(), rule_);
  if (line->same && same_shape(shape, last_shape<Text>())) {
    ++duplicates_;
    return true;
  }
  if (line->same && !write_streamed<Text>(line, std::string_view())) return false;
  last_ = std::string_view();
  last_in_file_ = true;
  last_long_ = LineInFile{line->offset, shape};
  return true;
}

// The forms of text the pass runs over.
template bool Pass::take_long_line<ByteText>();
template bool Pass::take_long_line<Utf16LeText>();
template bool Pass::take_long_line<Utf16BeText>();

}  // namespace zemra
