#include "pass/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pass/line_reader.h"
#include "pass/output.h"
#include "pass/parallel_split.h"
#include "pass/process_file.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/sweep_files.h"
#include "tests/test_time.h"

namespace zemra {

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

// The input name with its parts: "a" holds `input`, "a.0", "a.1", ... hold `parts`.
Files split_files(const std::string& input, const std::vector<std::string>& parts) {
  Files files{{"a", input}};
  for (size_t i = 0; i < parts.size(); ++i) files["a." + std::to_string(i)] = parts[i];
  return files;
}

std::string numbered_lines(size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(Split, PartShapes) {
  struct Shape {
    size_t lines;
    int32_t n;
    std::vector<size_t> part_lines;
  };
  const std::vector<Shape> shapes = {
      {10, 3, {3, 4, 3}},
      {14, 7, {2, 3, 3, 3, 3}},
      {9, 3, {3, 4, 2}},
      {12, 3, {4, 5, 3}},
      {8, 2, {4, 4}},
      {7, 2, {3, 4}},
      {5, 1, {5}},
      {1, 3, {1}},
      {3, 5, {1, 1, 1}},      // fewer lines than N: L = 0
      {4, -2, {1, 1, 1, 1}},  // a negative N is a huge divisor
      {6, INT32_MIN, {1, 1, 1, 1, 1, 1}},
      {0, 3, {0}},  // an empty input gives an empty first part only
      {16, 8, {2, 3, 3, 3, 3, 2}},
  };
  for (const Shape& shape : shapes) {
    std::string input = numbered_lines(1, shape.lines);
    std::vector<std::string> parts;
    std::vector<uint64_t> first_lines;  // from 0, as the parts made side by side start
    size_t next = 1;
    for (size_t count : shape.part_lines) {
      parts.push_back(numbered_lines(next, count));
      first_lines.push_back(next - 1);
      next += count;
    }
    EXPECT_EQ(part_first_lines(shape.lines, lines_per_part(shape.lines, shape.n), shape.n),
              first_lines)
        << shape.lines << " lines, N=" << shape.n;
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(shape.lines) + " lines, N=" + std::to_string(shape.n) +
                   (keep ? ", -k" : ""));
      ASSERT_EQ(model_pass(input, LineEndRule::kBytes, shape.n).parts, parts);
      MemoryFileSystem fs;
      fs.files["a"] = input;
      PassResult report = run_pass(&fs, {keep, shape.n});
      EXPECT_EQ(report.message, "");
      EXPECT_EQ(fs.files, split_files(input, parts));
      EXPECT_TRUE(report.output_created);
      EXPECT_EQ(report.duplicates, 0u);
      // The input's name is never an output's, and no output was dropped.
      EXPECT_EQ(log_index(fs, "commit a"), -1);
      EXPECT_FALSE(log_has_prefix(fs, "drop"));
    }
  }
}

// The line that opens a part meets the duplicate test against the last line written,
// which may lie in an earlier part.
TEST(Split, DuplicatesAtPartBoundaries) {
  struct Case {
    const char* label;
    std::string input;
    int32_t n;
    std::vector<std::string> parts;
    uint64_t duplicates;
  };
  const std::vector<Case> cases = {
      {"A A A B, N=4", "A\nA\nA\nB\n", 4, {"A\n", "", "B\n"}, 2},
      {"runs end at the boundary", "A\nA\nB\nB\n", 2, {"A\n", "B\n"}, 2},
      {"opener equals the previous part's last", "A\nB\nB\nC\n", 2, {"A\nB\n", "C\n"}, 1},
      {"several empty parts", "A\nA\nA\nA\nA\nB\n", -2, {"A\n", "", "", "", "", "B\n"}, 4},
      {"all equal", "A\nA\nA\nA\nA\nA\nA\n", 3, {"A\n", "", ""}, 6},
      {"equal apart", "A\nB\nA\nB\n", -1, {"A\n", "B\n", "A\n", "B\n"}, 0},
      {"final line without newline", "A\nA", 2, {"A\n", "A"}, 0},
      {"single line without newline", "A", 3, {"A"}, 0},
      {"NULs and CRs", "a\0\na\0\na\r\na\r\n"s, 2, {"a\0\n"s, "a\r\n"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelResult model = model_pass(c.input, LineEndRule::kBytes, c.n);
    EXPECT_EQ(model.parts, c.parts) << "model disagrees";
    EXPECT_EQ(model.duplicates, c.duplicates) << "model disagrees";
    MemoryFileSystem fs;
    fs.files["a"] = c.input;
    PassResult report = run_pass(&fs, {false, c.n});
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(fs.files, split_files(c.input, c.parts));
    EXPECT_EQ(report.duplicates, c.duplicates);
    EXPECT_TRUE(report.output_created);
  }
}

TEST(Split, LongLinesAtPartBoundaries) {
  auto line = [](char c) { return std::string(READ_BLOCK_SIZE + 3, c) + "\n"; };
  std::string l1 = line('1'), l2 = line('2'), l3 = line('3'), l4 = line('4');
  // Six lines, N=3: L=2, parts of lines 1-2, 3-5 and 6; lines 3 and 6 repeat the line before.
  std::string input = l1 + l2 + l2 + l3 + l4 + l4;
  std::vector<std::string> parts = {l1 + l2, l3 + l4, ""};
  for (size_t chunk : {SIZE_MAX, size_t{65537}, size_t{READ_BLOCK_SIZE + 1}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    MemoryFileSystem fs;
    fs.read_chunk = chunk;
    fs.files["a"] = input;
    PassResult report = run_pass(&fs, {false, 3});
    EXPECT_EQ(report.message, "");
    EXPECT_TRUE(fs.files == split_files(input, parts)) << "parts differ";
    EXPECT_EQ(report.duplicates, 2u);
  }
}

TEST(Split, SmallReadsGiveTheSameParts) {
  const std::string input = "A\nA\nB\nC\nC\nD\nE\nE\nF\nF\nG";
  for (int32_t n : {1, 2, 3, 4, 11, -2}) {
    ModelResult model = model_pass(input, LineEndRule::kBytes, n);
    for (size_t chunk = 1; chunk <= 24; ++chunk) {
      SCOPED_TRACE("N=" + std::to_string(n) + ", chunk " + std::to_string(chunk));
      MemoryFileSystem fs;
      fs.read_chunk = chunk;
      fs.files["a"] = input;
      PassResult report = run_pass(&fs, {false, n});
      EXPECT_EQ(report.message, "");
      EXPECT_EQ(fs.files, split_files(input, model.parts));
      EXPECT_EQ(report.duplicates, model.duplicates);
    }
  }
}

TEST(Split, StalePartsAreOverwrittenAndHigherOnesLeft) {
  MemoryFileSystem fs;
  const std::string input = numbered_lines(1, 4);
  fs.files["a"] = input;
  fs.files["a.0"] = "an old first part, longer than the new one\n";
  fs.files["a.1"] = "old 1\n";
  fs.files["a.2"] = "old 2\n";
  fs.files["a.7"] = "old 7\n";
  PassResult report = run_pass(&fs, {false, 2});
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(fs.files, (Files{{"a", input},
                             {"a.0", "1\n2\n"},
                             {"a.1", "3\n4\n"},
                             {"a.2", "old 2\n"},
                             {"a.7", "old 7\n"}}));
}

// Lines appended between the pre-count and the pass go into the last of the N parts,
// which takes all that remain: never more than N parts.
TEST(Split, InputThatGrowsAfterThePreCountStillGivesAtMostNParts) {
  struct Case {
    size_t lines;  // at the pre-count
    size_t added;  // before the pass reads
    int32_t n;
    std::vector<size_t> part_lines;
  };
  const std::vector<Case> cases = {
      {4, 4, 2, {2, 6}},     // L = 2: part 1 takes lines 3 to 8
      {4, 3, 1, {7}},        // one part holds everything
      {2, 3, 3, {1, 1, 3}},  // L = 0: each line opens a part until the third
      {9, 5, 3, {3, 4, 7}},  // the last part takes its own 3 and the 4 more
      {6, 0, 3, {2, 3, 1}},  // no growth: the usual shape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.added) +
                 " added, N=" + std::to_string(c.n));
    MemoryFileSystem fs;
    fs.files["a"] = numbered_lines(1, c.lines);
    fs.grow_at_rewind = 1;  // the rewind after the pre-count
    fs.growth = numbered_lines(c.lines + 1, c.added);
    PassResult report = run_pass(&fs, {false, c.n});
    EXPECT_EQ(report.message, "");
    std::vector<std::string> parts;
    size_t next = 1;
    for (size_t count : c.part_lines) {
      parts.push_back(numbered_lines(next, count));
      next += count;
    }
    EXPECT_EQ(fs.files, split_files(numbered_lines(1, c.lines + c.added), parts));
  }
}

TEST(Split, LaterPartThatCannotBeCreated) {
  // N=3 over 10 lines: parts of lines 1-3, 4-7 and 8-10. Line 8 would open part 2.
  const std::string input = "A\nA\nB\nC\nC\nD\nE\nE\nF\nF\n";
  struct Refusal {
    const char* label;
    bool keep;
    bool link;  // a.2 is a link to the input rather than a name the system refuses
  };
  for (const Refusal& refusal : std::vector<Refusal>{
           {"refused", false, false}, {"refused with -k", true, false}, {"link", false, true}}) {
    SCOPED_TRACE(refusal.label);
    MemoryFileSystem fs;
    fs.files["a"] = input;
    if (refusal.link) {
      fs.links["a.2"] = "a";
    } else {
      fs.refuse_create.insert("a.2");
    }
    PassResult report = run_pass(&fs, {refusal.keep, 3});
    EXPECT_EQ(report.message, "Failed to create split file 2\n");
    EXPECT_FALSE(report.io_error);
    EXPECT_EQ(fs.files, (Files{{"a", input}, {"a.0", "A\nB\n"}, {"a.1", "C\nD\nE\n"}}));
    EXPECT_TRUE(report.output_created);
    // The duplicates met before the switch count; line 8 and those after it were not tested.
    EXPECT_EQ(report.duplicates, 2u);
  }
}

TEST(Split, FirstPartThatCannotBeCreated) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a.0 is a link to the input" : "a.0 refused");
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\nB\n";
    if (link) {
      fs.links["a.0"] = "a";
    } else {
      fs.refuse_create.insert("a.0");
    }
    PassResult report = run_pass(&fs, {false, 2});
    EXPECT_EQ(report.message, "Failed to create file a.0\n");
    EXPECT_FALSE(report.io_error);
    EXPECT_EQ(fs.files, (Files{{"a", "A\nA\nB\n"}}));
    EXPECT_FALSE(report.output_created);
    EXPECT_EQ(report.duplicates, 0u);
  }
}

TEST(Split, InputThatCannotBeRewound) {
  MemoryFileSystem fs;
  fs.fail_rewind = true;
  fs.files["a"] = "A\nA\nB\n";
  PassResult report = run_pass(&fs, {false, 2});
  EXPECT_EQ(report.message, "Failed to read file a: Illegal seek\n");
  EXPECT_TRUE(report.io_error);
  EXPECT_EQ(fs.files, (Files{{"a", "A\nA\nB\n"}}));
  EXPECT_FALSE(log_has_prefix(fs, "create"));
  EXPECT_FALSE(report.output_created);
}

// The parts a failed pass left: "a" unchanged, then parts 0..m-1 exactly as a clean run
// wrote them and nothing else. Returns m.
size_t check_completed_parts(const Files& files, const std::string& input, const Files& clean) {
  EXPECT_TRUE(files.count("a") == 1 && files.at("a") == input) << "the input changed";
  size_t kept = 0;
  while (files.count("a." + std::to_string(kept)) != 0) {
    std::string name = "a." + std::to_string(kept);
    EXPECT_TRUE(clean.count(name) == 1 && files.at(name) == clean.at(name))
        << name << " is not as a clean run writes it";
    ++kept;
  }
  EXPECT_EQ(files.size(), kept + 1) << "files beyond the completed parts are left";
  return kept;
}

TEST(SplitFaults, ReadFaultKeepsCompletedPartsOnly) {
  const std::string input = "A\nA\nB\nC\nC\nD\nE\nE\nF\nF\nG\n";
  for (int32_t n : {3, -2}) {
    MemoryFileSystem clean;
    clean.read_chunk = 3;
    clean.files["a"] = input;
    PassResult clean_result = run_pass(&clean, {false, n});
    ASSERT_EQ(clean_result.message, "");
    size_t most_kept = 0;
    for (int64_t at = 0; at < clean.reads; ++at) {
      SCOPED_TRACE("N=" + std::to_string(n) + ", read " + std::to_string(at) + " fails");
      MemoryFileSystem fs;
      fs.read_chunk = 3;
      fs.fail_read_at = at;
      fs.files["a"] = input;
      PassResult report = run_pass(&fs, {false, n});
      EXPECT_EQ(report.message, "Failed to read file a: Input/output error\n");
      EXPECT_TRUE(report.io_error);
      size_t kept = check_completed_parts(fs.files, input, clean.files);
      EXPECT_GE(kept, most_kept) << "a later failure kept fewer parts";
      most_kept = std::max(most_kept, kept);
      if (at == 0) {
        // The pre-count failed: no part was begun.
        EXPECT_FALSE(log_has_prefix(fs, "create"));
        EXPECT_FALSE(report.output_created);
      }
    }
    EXPECT_GE(most_kept, 2u) << "no failure came after completed parts";
  }
}

TEST(SplitFaults, WriteFaultKeepsCompletedPartsOnly) {
  std::string big;
  for (size_t i = 0; big.size() < Output::WRITE_BLOCK_SIZE * 5 / 2; ++i) {
    big += "part line " + std::to_string(i) + ", repeated now and then\n";
    if (i % 4 == 0) big += "part line " + std::to_string(i) + ", repeated now and then\n";
  }
  struct Case {
    std::string input;
    int32_t n;
  };
  for (SweepFiles::Kind kind : SWEEP_KINDS) {
    for (const Case& c : std::vector<Case>{{big, 2}, {big, 5}, {"A\nB\nB\nC\nD\n", -2}}) {
      const ModelResult model = model_pass(c.input, LineEndRule::kBytes, c.n);
      SweepFiles clean(kind);
      clean.write("a", c.input);
      PassResult clean_result = run_pass(clean.fs(), {false, c.n}, clean.path("a"));
      ASSERT_EQ(clean_result.message, "");
      ASSERT_GE(clean.fs()->writes, 3);
      for (int64_t at = 0; at < clean.fs()->writes; ++at) {
        SCOPED_TRACE(std::string(kind_label(kind)) + ", N=" + std::to_string(c.n) + ", write " +
                     std::to_string(at) + " fails");
        SweepFiles run(kind);
        run.fs()->fail_write_at = at;
        run.write("a", c.input);
        PassResult report = run_pass(run.fs(), {false, c.n}, run.path("a"));
        size_t kept = check_completed_parts(run.files(), c.input, clean.files());
        // The part named in the message is the one that was removed.
        EXPECT_EQ(report.message, "Failed to write file " + run.path("a." + std::to_string(kept)) +
                                      ": No space left on device\n");
        EXPECT_TRUE(report.io_error);
        // The failure comes to light when a block is handed out, somewhere in the broken part.
        EXPECT_GE(report.duplicates, model.duplicates_in_parts(kept));
        EXPECT_LE(report.duplicates, model.duplicates_in_parts(kept + 1));
      }
    }
  }
}

TEST(SplitFaults, CloseFaultKeepsCompletedPartsOnly) {
  // Parts of A, "", B, C, "": empty parts are closed too.
  const std::string input = "A\nA\nB\nC\nC\n";
  const ModelResult model = model_pass(input, LineEndRule::kBytes, -2);
  ASSERT_EQ(model.part_duplicates, (std::vector<uint64_t>{0, 1, 0, 0, 1}));
  for (SweepFiles::Kind kind : SWEEP_KINDS) {
    SweepFiles clean(kind);
    clean.write("a", input);
    PassResult clean_result = run_pass(clean.fs(), {false, -2}, clean.path("a"));
    ASSERT_EQ(clean_result.message, "");
    ASSERT_EQ(clean.fs()->closes, 5);
    for (int64_t at = 0; at < clean.fs()->closes; ++at) {
      SCOPED_TRACE(std::string(kind_label(kind)) + ", close " + std::to_string(at) + " fails");
      SweepFiles run(kind);
      run.fs()->fail_close_at = at;
      run.write("a", input);
      PassResult report = run_pass(run.fs(), {false, -2}, run.path("a"));
      EXPECT_EQ(report.message, "Failed to write file " + run.path("a." + std::to_string(at)) +
                                    ": Input/output error\n");
      EXPECT_TRUE(report.io_error);
      EXPECT_EQ(check_completed_parts(run.files(), input, clean.files()), static_cast<size_t>(at));
      // A close ends its part, so every line of it was tested.
      EXPECT_EQ(report.duplicates, model.duplicates_in_parts(static_cast<size_t>(at) + 1));
    }
  }
}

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
// Where every line starts, from the map of a count in chunks of every size: lines of every
// length, empty ones, and a last one without newline. A line past the LFs counted, or one
// whose LF is gone since the count, is an error.
TEST(FindLineStart, FindsEveryLineOfTheCount) {
  std::string input;
  for (int i = 0; i < 40; ++i) input += std::string(static_cast<size_t>(i % 9), 'x') + "\n";
  input += "last";
  std::vector<uint64_t> starts{0};
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') starts.push_back(i + 1);
  }
  for (uint64_t chunk : {uint64_t{1}, uint64_t{3}, uint64_t{7}, uint64_t{64}}) {
    for (size_t block : {size_t{1}, size_t{2}, size_t{8}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", block " + std::to_string(block));
      MemoryFileSystem fs;
      fs.files["a"] = input;
      std::unique_ptr<ReadableFile> file;
      ASSERT_TRUE(fs.open_read("a", &file).is_ok());
      ByteBuffer buffer;
      ASSERT_TRUE(buffer.reserve(16));
      uint64_t lines = 0;
      LineMap map;
      ASSERT_TRUE(
          count_lines_in_chunks(file.get(), &buffer, ChunkShape{chunk, block, 2}, &lines, &map)
              .is_ok());
      ASSERT_TRUE(map.by_offset);
      EXPECT_EQ(map.size, input.size());
      for (uint64_t line = 0; line < starts.size(); ++line) {
        uint64_t offset = 0;
        ASSERT_TRUE(find_line_start(file.get(), map, line, &offset).is_ok()) << "line " << line;
        EXPECT_EQ(offset, starts[line]) << "line " << line;
      }
      uint64_t offset = 0;
      EXPECT_FALSE(find_line_start(file.get(), map, starts.size(), &offset).is_ok());
      fs.files["a"] = std::string(input.size(), 'y');
      EXPECT_FALSE(find_line_start(file.get(), map, starts.size() - 1, &offset).is_ok());
    }
  }
}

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
