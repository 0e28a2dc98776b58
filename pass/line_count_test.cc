#include "pass/line_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pass/line_reader.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/test_time.h"

namespace zemra {

namespace {

using namespace std::string_literals;

// ---- The pre-count and the part arithmetic ----

// Whatever the read sizes and the buffer's capacity, the pre-count sees the lines the pass
// reads: every LF ends one, and bytes after the last LF are one more.
TEST(CountLines, CountsLinesAsThePassReadsThem) {
  struct Case {
    std::string text;
    uint64_t lines;
  };
  const std::string big = pattern(5000);
  const uint64_t big_lfs = static_cast<uint64_t>(std::count(big.begin(), big.end(), '\n'));
  const std::vector<Case> cases = {
      {"", 0},
      {"\n", 1},
      {"A", 1},
      {"A\n", 1},
      {"A\nB", 2},
      {"A\nB\n", 2},
      {"\n\n", 2},
      {"a\0\n\0"s, 2},
      {"A\r\nB\r", 2},
      {"\r", 1},
      {numbered_lines(1, 100), 100},
      {numbered_lines(1, 100) + "tail", 101},
      {big, big_lfs + 1},  // begins with an LF and ends in other bytes
      {big + "\n", big_lfs + 1},
  };
  const std::vector<size_t> chunks = {1, 2, 3, 7, 64, 1000, SIZE_MAX};
  const std::vector<size_t> capacities = {3, 16, 200, 4096, READ_BLOCK_SIZE};
  for (const Case& c : cases) {
    for (size_t chunk : chunks) {
      for (size_t capacity : capacities) {
        SCOPED_TRACE(escaped(c.text, 40) + ", chunk " + std::to_string(chunk) + ", buffer " +
                     std::to_string(capacity));
        MemoryFileSystem fs;
        fs.read_chunk = chunk;
        fs.files["a"] = c.text;
        std::unique_ptr<ReadableFile> file;
        ASSERT_TRUE(fs.open_read("a", &file).is_ok());
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.reserve(capacity));
        uint64_t lines = 12345;
        ASSERT_TRUE(count_lines(file.get(), &buffer, &lines).is_ok());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(lines, model_lines(c.text).size());
      }
    }
  }
}

TEST(CountLines, ReportsReadErrors) {
  MemoryFileSystem fs;
  fs.read_chunk = 2;
  fs.fail_read_at = 2;
  fs.files["a"] = "A\nB\nC\n";
  std::unique_ptr<ReadableFile> file;
  ASSERT_TRUE(fs.open_read("a", &file).is_ok());
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.reserve(READ_BLOCK_SIZE));
  uint64_t lines = 0;
  Status status = count_lines(file.get(), &buffer, &lines);
  EXPECT_FALSE(status.is_ok());
  EXPECT_EQ(status.reason(), "Input/output error");
}

// The lines of `text` as the serial count sees them: the model's, after any UTF-16 mark.
uint64_t serial_lines(const std::string& text) {
  ModelForm form = model_form(text);
  return model_lines(std::string_view(text).substr(form.mark.size()), form).size();
}

// `head` followed by `count` copies of `body`.
std::string repeated(const std::string& head, const std::string& body, size_t count) {
  std::string text = head;
  for (size_t i = 0; i < count; ++i) text += body;
  return text;
}

// Counts "a" of `fs` with count_lines_in_chunks, the first block read into `capacity` bytes.
Status count_in_chunks(MemoryFileSystem* fs, size_t capacity, const ChunkShape& shape,
                       uint64_t* lines) {
  std::unique_ptr<ReadableFile> file;
  Status opened = fs->open_read("a", &file);
  if (!opened.is_ok()) return opened;
  ByteBuffer buffer;
  if (!buffer.reserve(capacity)) return Status::error("no memory");
  return count_lines_in_chunks(file.get(), &buffer, shape, lines);
}

// Whatever the chunks, blocks and threads, the count by offset gives the serial count.
// Buffers of 128 bytes or less take no alignment gap, so the first block is `capacity`
// bytes and the chunks start right after it.
TEST(CountLines, ChunksGiveTheSerialCount) {
  const std::string lfs(40, '\n');
  const std::vector<std::string> texts = {
      "",
      "A",
      "A\nB",
      "A\nB\n",
      lfs,                       // an LF on every chunk boundary
      lfs + "x",                 // and a final line without one
      std::string(40, 'x'),      // no LF at all
      "A\r\nB\r\n\r\nC\rD\r\n",  // CR is an ordinary byte
      "a\0\nb\0\0\n\0\0c\0"s,    // so is NUL
      pattern(300),              // LFs at irregular offsets, no final LF
      pattern(299) + "\n",
      // UTF-16 stays serial: U+0A41 holds an LF byte that ends no line.
      repeated("\xFF\xFE", "a\0\n\0\x41\x0A"s, 6),
      repeated("\xFE\xFF", "\0a\0\n\x0A\x41"s, 6),
  };
  // A buffer of one byte cannot tell a UTF-16 mark from its first block.
  for (size_t capacity : {size_t{1}, size_t{16}}) {
    for (uint64_t chunk : {1, 7, 64}) {
      // Texts that end on a chunk boundary, with an LF and without.
      std::vector<std::string> cases = texts;
      cases.push_back(pattern(capacity + 3 * chunk));
      cases.push_back(pattern(capacity + 3 * chunk - 1) + "\n");
      for (const std::string& text : cases) {
        for (size_t block : {size_t{1}, size_t{5}}) {
          for (unsigned threads : {1u, 3u, COUNT_THREADS_MAX}) {
            SCOPED_TRACE(escaped(text, 40) + ", buffer " + std::to_string(capacity) + ", chunk " +
                         std::to_string(chunk) + ", block " + std::to_string(block) + ", threads " +
                         std::to_string(threads));
            MemoryFileSystem fs;
            fs.files["a"] = text;
            uint64_t lines = 12345;
            ASSERT_TRUE(count_in_chunks(&fs, capacity, {chunk, block, threads}, &lines).is_ok());
            EXPECT_EQ(lines, serial_lines(text));
            // Only a first block that filled its buffer with two 8-bit bytes or more leads
            // to the count by offset.
            bool by_offset =
                capacity >= 2 && text.size() >= capacity && model_form(text).mark.empty();
            EXPECT_EQ(fs.reads_at > 0, by_offset);
            if (by_offset) {
              EXPECT_EQ(fs.reads, 1) << "read() past the first block";
            }
          }
        }
      }
    }
  }
}

// A failed read in a chunk before the end fails the count with its reason. On one thread
// every read is in such a chunk; with several, one taken past the end may fail unseen.
TEST(CountLines, ChunkReadErrorsFailTheCount) {
  const std::string text = pattern(200);
  const ChunkShape one{16, 5, 1};
  MemoryFileSystem clean;
  clean.files["a"] = text;
  uint64_t lines = 0;
  ASSERT_TRUE(count_in_chunks(&clean, 16, one, &lines).is_ok());
  ASSERT_EQ(lines, serial_lines(text));
  ASSERT_GE(clean.reads_at, 30);  // 184 bytes in 12 chunks of four reads
  for (unsigned threads : {1u, 4u}) {
    for (int64_t at = 0; at < clean.reads_at; ++at) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", read " + std::to_string(at));
      MemoryFileSystem fs;
      fs.files["a"] = text;
      fs.fail_positioned_read_at = at;
      lines = 0;
      Status status = count_in_chunks(&fs, 16, {16, 5, threads}, &lines);
      // The first chunk is counted on the calling thread alone, in four reads.
      if (threads == 1 || at < 4 || !status.is_ok()) {
        ASSERT_FALSE(status.is_ok());
        EXPECT_EQ(status.reason(), "Input/output error");
      } else {
        EXPECT_EQ(lines, serial_lines(text));
      }
    }
  }
}

// A file that another program appends to during its count: the first `grow_reads` reads at
// an offset each append `growth` first.
class GrowingFile : public ReadableFile {
 public:
  GrowingFile(std::string text, std::string growth, int grow_reads)
      : text_(std::move(text)), growth_(std::move(growth)), grow_reads_(grow_reads) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *got = std::min(capacity, text_.size() - position_);
    std::memcpy(buffer, text_.data() + position_, *got);
    position_ += *got;
    return Status::ok();
  }
  Status rewind() override { return Status::error("not used"); }
  bool can_read_at() const override { return true; }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (grow_reads_-- > 0) text_ += growth_;
    *got = offset < text_.size() ? std::min<size_t>(size, text_.size() - offset) : 0;
    std::memcpy(buffer, text_.data() + std::min<size_t>(offset, text_.size()), *got);
    return Status::ok();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::string growth_;
  int grow_reads_;
  size_t position_ = 0;
};

TEST(CountLines, FileThatGrowsDuringTheCount) {
  const std::string text = pattern(100) + "open";
  for (const std::string growth : {"grown\n", "more", "\n"}) {
    for (unsigned threads : {1u, 3u, COUNT_THREADS_MAX}) {
      SCOPED_TRACE(escaped(growth) + ", threads " + std::to_string(threads));
      GrowingFile file(text, growth, 40);
      ByteBuffer buffer;
      ASSERT_TRUE(buffer.reserve(16));
      uint64_t lines = 0;
      ASSERT_TRUE(count_lines_in_chunks(&file, &buffer, {7, 3, threads}, &lines).is_ok());
      EXPECT_GE(lines, serial_lines(text));
      EXPECT_LE(lines, serial_lines(file.text()));
    }
  }
}

// Reads that start before `resume` find the file ending at `cut`; those from `resume` on
// find all of `text`, as when lines were appended between the reads of two chunks. With
// `hold`, the read that comes back short waits until one from `resume` on is done (or a
// while), so that a chunk past the end is counted before the end is known.
class LateGrowthFile : public ReadableFile {
 public:
  LateGrowthFile(std::string text, uint64_t cut, uint64_t resume, bool hold)
      : text_(std::move(text)), cut_(cut), resume_(resume), hold_(hold) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    return read_at(0, buffer, capacity, got);  // the first block only
  }
  Status rewind() override { return Status::error("not used"); }
  bool can_read_at() const override { return true; }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    uint64_t end = offset < resume_ ? cut_ : text_.size();
    *got = offset < end ? static_cast<size_t>(std::min<uint64_t>(size, end - offset)) : 0;
    if (*got != 0) std::memcpy(buffer, text_.data() + offset, *got);
    std::unique_lock<std::mutex> lock(mutex_);
    if (offset >= resume_) {
      read_past_end_ = true;
      changed_.notify_all();
    } else if (hold_ && offset + size > cut_) {
      changed_.wait_for(lock, std::chrono::seconds(scaled_seconds(60)),
                        [this] { return read_past_end_; });
    }
    return Status::ok();
  }
  bool read_past_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_past_end_;
  }

 private:
  const std::string text_;
  const uint64_t cut_;
  const uint64_t resume_;
  const bool hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool read_past_end_ = false;
};

// The first chunk that comes back short ends the count: chunks after it, which may find
// more, are not counted, however the threads happen to take them.
TEST(CountLines, ChunksAfterTheEndAreNotCounted) {
  const std::string text = pattern(400);
  // The first block is 16 bytes, then chunks of 8; the chunk at 40 comes back with 3 bytes.
  const uint64_t cut = 43;
  for (unsigned threads : {1u, 3u, COUNT_THREADS_MAX}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    LateGrowthFile file(text, cut, 48, threads > 1);
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.reserve(16));
    uint64_t lines = 0;
    ASSERT_TRUE(count_lines_in_chunks(&file, &buffer, {8, 4, threads}, &lines).is_ok());
    EXPECT_EQ(lines, serial_lines(text.substr(0, cut)));
    EXPECT_EQ(file.read_past_end(), threads > 1);
  }
}

// N divides as an unsigned 32-bit number, so a negative N is a huge divisor.
TEST(LinesPerPart, SixtyFourBitTotalsDoNotOverflow) {
  constexpr uint64_t BIG = 5 * (uint64_t{1} << 32) + 3;
  struct Case {
    uint64_t total;
    int32_t n;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {BIG, 3, 7158278827},
      {BIG, -1, 5},          // divisor 4294967295
      {BIG, INT32_MIN, 10},  // divisor 2147483648
      {BIG, 1, BIG},
      {BIG, INT32_MAX, 10},
      {UINT64_MAX, 1, UINT64_MAX},
      {UINT64_MAX, -1, (uint64_t{1} << 32) + 1},
      {10, 3, 3},
      {14, 7, 2},
      {3, 5, 0},
      {7, -2, 0},
      {0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " lines, N=" + std::to_string(c.n));
    EXPECT_EQ(lines_per_part(c.total, c.n), c.expected);
  }
}

}  // namespace

}  // namespace zemra
