// The input read in blocks: refills, the line cut by a block's end, reading ahead, and the block
// sizes.

#ifndef ZEMRA_PASS_LINE_READER_H_
#define ZEMRA_PASS_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pass/background.h"
#include "pass/byte_buffer.h"
#include "pass/handoff.h"
#include "pass/line_rule.h"
#include "pass/line_scan.h"
#include "pass/long_line.h"
#include "pass/read_block.h"
#include "pass/read_hash.h"
#include "pass/utf16_text.h"
#include "platform/file_system.h"

namespace zemra {

// The threads that must be allowed at once for the reader to read ahead on one of them:
// besides it, the scan and the writer each keep one busy. With fewer, the thread that
// reads ahead only takes one from the scan or the writer, and the run is slower for it.
constexpr unsigned READ_AHEAD_THREADS = 3;

// The block of the first reads of an input, while it may still be a small file.
constexpr size_t FIRST_READ_BLOCK_SIZE = READ_BLOCK_SIZE / 8 > 0 ? READ_BLOCK_SIZE / 8 : 1;
// Room kept before a block of `size`, for the unfinished line of the block before it. A
// longer unfinished line costs one more copy of the block.
constexpr size_t front_size(size_t block_size) {
  return block_size / 16;
}

// The complete lines among the bytes read so far, handed out one by one: every newline
// ends a line, and at the end of input the bytes after the last newline are one more
// line. `Text` is the text form (ByteText, or a UTF-16 one), whose finder gives the last
// byte of each newline. A value the caller keeps in a local, so that the scan's state
// stays in registers.
template <typename Text>
class LineCursor {
 public:
  // Lines from `from`, the start of a line, up to `end`; the bytes before `scan_from` are
  // known to hold no newline. The scan starts on the unit that holds `scan_from`.
  LineCursor(const char* from, const char* scan_from, const char* end, bool at_end)
      : pos_(from), end_(end), at_end_(at_end) {
    finder_.reset(scan_from - static_cast<size_t>(scan_from - from) % Text::UNIT_SIZE, end);
  }

  // Sets `*line` to the next complete line, newline included; false when none is left.
  bool next(std::string_view* line) {
    if (pos_ >= end_) return false;
    // Every line ends at the next newline, so the finder's newlines come line by line.
    const char* newline = finder_.next();
    const char* line_end;
    if (newline != nullptr) {
      line_end = newline + 1;
    } else if (at_end_) {
      line_end = end_;
    } else {
      return false;
    }
    *line = std::string_view(pos_, static_cast<size_t>(line_end - pos_));
    pos_ = line_end;
    return true;
  }

  // Where the bytes not yet handed out begin: the unfinished line, if any.
  const char* position() const { return pos_; }
  // The end of the bytes read; SCAN_SLACK bytes past it may be read.
  const char* end() const { return end_; }

  // Goes on from `pos`, the start of a line at or after position(), for a caller that
  // took the lines before it by itself.
  void skip_to(const char* pos) {
    pos_ = pos;
    finder_.reset(pos, end_);
  }

 private:
  typename Text::Finder finder_;
  const char* pos_;
  const char* end_;
  bool at_end_;
};

// Reads an input block by block and hands out its lines. A line that does not end in the
// block is carried over before the next block, and the buffer grows for a line longer
// than a block. Each read lands at an address that suits the input offset it comes from
// (see copy_gap). SCAN_SLACK bytes after the bytes read stay readable, for the fast
// scan's loads.
//
// The first 2 * READ_BLOCK_SIZE bytes are read in blocks of FIRST_READ_BLOCK_SIZE into
// one small buffer, so that a small file starts no thread and touches little memory; the
// blocks are READ_BLOCK_SIZE from there on, or from the start for an input known to be
// large (start_large_blocks). Once a read fills such a block, the next block
// is read ahead on a second thread into a second buffer while the caller scans the first,
// so that the kernel's copy overlaps the scan; the unfinished line is then copied in front
// of it. The reads are the same, in the same order, as without it.
class LineReader {
 public:
  explicit LineReader(ReadableFile* input) : input_(input) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Waits for a read ahead, if one is in progress.
  ~LineReader() {
    if (running_) stop_run();
    (void)ahead_job_.wait();
  }

  // From now on every byte read goes into `hash` too, in order (a block read ahead on the
  // thread that reads it). The hash is settled once no read is ahead (stop_read_ahead(),
  // or the end of input).
  void hash_reads(ReadHash* hash) { hash_ = hash; }
  // Keeps the blocks at FIRST_READ_BLOCK_SIZE and reads nothing ahead, for a caller whose
  // input is too small for a helper thread to pay (a long line still grows the buffer).
  void keep_first_blocks() {
    grows_ = false;
    ahead_allowed_ = false;
    run_allowed_ = false;
  }
  // Reads in blocks of READ_BLOCK_SIZE from the first one on, for a caller whose input is
  // known to be large: its first bytes are read ahead as the rest are.
  void start_large_blocks() { block_size_ = READ_BLOCK_SIZE; }
  // Reads the input by offset from `offset` on, a line's start, instead of from its start
  // by read(), for a caller that knows the lines before it; called before the first read,
  // and only for an input that can be read at offsets. The offsets the reader tells stay
  // the input's own.
  void start_at(uint64_t offset) {
    offset_ = offset;
    by_offset_ = true;
  }

  // While `on`, the blocks past the small ones are read ahead by one job that goes on from
  // block to block, each handed over without waking a thread (see Handoff), for a caller
  // whose scan of a block is quicker than its read: a job and a wake per block cost more
  // than such a scan. With `on` false again the job stops, its last block stays to be
  // taken by the next refill(), and blocks are read ahead one job each as before. Needs two
  // threads allowed, and a thread for the job.
  void read_on(bool on);

  // Makes room for the first block; false when memory ran out.
  [[nodiscard]] bool start() { return buffer_.reserve(block_capacity(FIRST_READ_BLOCK_SIZE)); }

  // Waits for a read ahead and reads no more ahead from now on, for a caller about to
  // read the input by offset (which may move the file position on some systems). The
  // bytes read ahead come with the next refill(). Such a caller has a large input: the
  // blocks are READ_BLOCK_SIZE from the next refill() on.
  void stop_read_ahead() {
    ahead_allowed_ = false;
    run_allowed_ = false;
    block_size_ = READ_BLOCK_SIZE;
    if (running_) stop_run();
    (void)ahead_job_.wait();
  }

  // Waits for a block being read ahead, which stays to be taken by the next refill(): the
  // hash then covers every byte read.
  void wait_ahead() {
    if (running_) stop_run();
    (void)ahead_job_.wait();
  }

  // Reads the input's first bytes and tells the text form they announce; called once,
  // after start() and before the first lines(). A UTF-16 mark is taken out: the first
  // line starts after it. Fails with the read's reason.
  [[nodiscard]] Status take_mark(TextEncoding* encoding);

  // The lines read and not yet consumed, in the text form `Text`. Views into them last
  // until the next refill().
  template <typename Text>
  LineCursor<Text> lines() {
    char* data = buffer_.data() + start_;
    return LineCursor<Text>(data, data + scan_from_, data + filled_, at_end_);
  }

  // The bytes at the start of lines() known to hold no newline: the unfinished line
  // carried over the last refill.
  size_t carried() const { return scan_from_; }
  // The bytes read from the input so far, a block read ahead and not yet taken aside, and
  // those before the offset start_at() gave: the input offset the reads have reached.
  uint64_t bytes_read() const { return offset_; }

  // True once a read found the end of input: lines() then gives the last line too.
  bool at_end() const { return at_end_; }

  // Whether the unfinished line from `unread` on (the position() of the cursor whose
  // lines were used) is to be streamed rather than held: it has grown past
  // LONG_LINE_SIZE.
  bool streams(const char* unread) const {
    return filled_end() - unread >= static_cast<ptrdiff_t>(LONG_LINE_SIZE);
  }
  // The input offset of the byte at `at` in the buffer.
  uint64_t offset_of(const char* at) const {
    return offset_ - static_cast<uint64_t>(filled_end() - at);
  }
  // The bytes read and not yet consumed, from `from` on (by default all of them).
  std::string_view unconsumed(const char* from = nullptr) const {
    if (from == nullptr) from = buffer_.data() + start_;
    return std::string_view(from, static_cast<size_t>(filled_end() - from));
  }
  // Takes the bytes before `at` as used, for a caller that streamed a line: lines()
  // begins there.
  void consume_to(const char* at) {
    size_t used = static_cast<size_t>(at - (buffer_.data() + start_));
    start_ += used;
    filled_ -= used;
    scan_from_ = 0;
  }

  // Reads the next block. `unread` is the position() of the cursor whose lines were
  // used: the unfinished line from there on is kept. `*kept` is a line that must outlive
  // the refill; when it lies in the buffer it is copied aside and `*kept` then views the
  // copy. Fails with the read's reason, or when memory for a long line ran out.
  [[nodiscard]] Status refill(const char* unread, std::string_view* kept);

 private:
  // A buffer for blocks of `size`, with room for an unfinished line before one.
  static constexpr size_t block_capacity(size_t size) {
    return front_size(size) + COPY_ALIGNMENT + size + SCAN_SLACK;
  }

  // A block read ahead into ahead_buffer_: `size` bytes at `at`, and the read's status.
  struct Ahead {
    bool pending = false;
    size_t at = 0;
    size_t size = 0;
    Status status = Status::ok();
  };

  const char* filled_end() const { return buffer_.data() + start_ + filled_; }
  // Moves the unfinished line from `kept_at` to the front, growing the buffer so that a
  // block fits after it. False when memory ran out.
  bool carry_over(size_t kept_at);
  // Reads the next block after the unfinished line; `*full` tells whether it filled
  // the room it had.
  Status read_next(bool* full);
  // Takes the block read ahead, placing the unfinished line in front of it.
  Status take_ahead(size_t kept_at, bool* full);
  // Starts reading the block after the bytes read into ahead_buffer_.
  void start_ahead();
  // Starts the job that reads on from block to block (see read_on), and stops it, leaving
  // the block it read last, if any, pending.
  void start_run();
  void stop_run();
  // The job's loop: reads a block into ahead_buffer_ each time the caller gives it back.
  void read_blocks();
  // Reads into ahead_buffer_ the block that starts at input offset `offset`, at an address
  // that suits it, on the thread that reads ahead.
  void read_block_ahead(uint64_t offset);

  // `got` bytes read after the unfinished line become part of the buffer.
  void add_read(size_t got) {
    if (got == 0) at_end_ = true;
    filled_ += got;
    offset_ += got;
  }

  // One read into `at` of the bytes at input offset `offset`, the next ones, added to the
  // hash when there is one.
  Status read_into(uint64_t offset, char* at, size_t room, size_t* got);

  ReadableFile* input_;
  ReadHash* hash_ = nullptr;
  ByteBuffer buffer_;
  ByteBuffer held_;                            // the kept line, once the buffer no longer holds it
  size_t start_ = 0;                           // where the unconsumed bytes begin in the buffer
  size_t filled_ = 0;                          // bytes from there on
  size_t scan_from_ = 0;                       // the bytes before it are known to hold no LF
  uint64_t offset_ = 0;                        // the input offset read up to, into buffer_
  size_t block_size_ = FIRST_READ_BLOCK_SIZE;  // the room a read is given at least
  bool at_end_ = false;
  bool by_offset_ = false;  // see start_at
  bool grows_ = true;
  bool ahead_allowed_ = true;
  bool read_on_ = false;     // see read_on
  bool run_allowed_ = true;  // false once a run could not have its threads
  bool running_ = false;     // the job reads on from block to block
  uint64_t run_offset_ = 0;  // the job's own while it runs: where its next read starts
  ByteBuffer ahead_buffer_;
  // The job's own while pending and the job not waited for, or while running and it is
  // the job's turn to fill it.
  Ahead ahead_;
  Handoff handoff_;
  // Last, so that it ends before what the read ahead writes to.
  BackgroundJob ahead_job_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_READER_H_
