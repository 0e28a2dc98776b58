#include "pass/parallel_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pass/byte_buffer.h"
#include "pass/line_count.h"
#include "pass/long_line.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

// How the test counts the input: a first block of 16 bytes, then small chunks on several
// threads, so that inputs of a few lines fall into many chunks.
constexpr size_t FIRST_BLOCK = 16;
constexpr ChunkShape SMALL_CHUNKS{7, 3, 3};

struct Outcome {
  bool done = false;
  PassResult result;
};

// Counts "a" as the pass does, lets `between` change the storage after the count, and
// splits it side by side into `n` parts on up to `threads` threads.
template <typename Between>
Outcome split_side_by_side(MemoryFileSystem* fs, int32_t n, unsigned threads, Between between,
                           const ChunkShape& shape = SMALL_CHUNKS) {
  Outcome outcome;
  std::unique_ptr<ReadableFile> input;
  EXPECT_TRUE(fs->open_read("a", &input).is_ok());
  ByteBuffer buffer;
  EXPECT_TRUE(buffer.reserve(FIRST_BLOCK));
  uint64_t lines = 0;
  LineMap map;
  EXPECT_TRUE(count_lines_in_chunks(input.get(), &buffer, shape, &lines, &map).is_ok());
  EXPECT_TRUE(map.by_offset);
  between();
  ThreadsAllowedForTest allowed(threads);
  outcome.done = split_in_parallel("a", input.get(), fs, map, lines_per_part(lines, n), n, nullptr,
                                   &outcome.result);
  return outcome;
}

Outcome split_side_by_side(MemoryFileSystem* fs, int32_t n, unsigned threads,
                           const ChunkShape& shape = SMALL_CHUNKS) {
  return split_side_by_side(
      fs, n, threads, [] {}, shape);
}

std::string long_line(char c, char last = '\n') {
  return std::string(LONG_LINE_SIZE + 3, c) + last;
}

// Side by side, every input gives the parts, the duplicates and the result that the pass
// of one part after another gives, as the model has them.
TEST(ParallelSplit, GivesThePartsOfOnePartAfterAnother) {
  struct Case {
    const char* label;
    std::string input;
    LineEndRule rule = LineEndRule::kBytes;
    ChunkShape shape = SMALL_CHUNKS;
  };
  std::string numbered, runs, same;
  for (int i = 0; i < 40; ++i) numbered += std::to_string(i) + "\n";
  for (int i = 0; i < 60; ++i) runs += "run " + std::to_string(i / 5) + "\n";
  for (int i = 0; i < 30; ++i) same += std::string(48, 'A') + "\n";
  const std::vector<Case> cases = {
      {"distinct lines", numbered},
      {"runs that straddle the part starts", runs},
      {"every line the same: later parts empty", same},
      {"last line without newline, equal to the one before but for it", runs + "run 11"},
      {"empty lines, NULs and CRs", "\n\n\na\0\na\0\na\r\na\r\nb\n\n\n\r\n\r\nc"s},
      {"CR LF and LF lines are one line in text mode", "A\r\nA\nA\r\nB\nB\r\nB\nC\r\nC\n",
       LineEndRule::kCrLf},
      {"long lines: a seed equal to the next line, two that differ in their last byte",
       long_line('x') + long_line('x') + "a\n" + long_line('y', '1') + long_line('y', '2') +
           long_line('y', '2') + "b\n" + long_line('z') + long_line('z'),
       LineEndRule::kBytes, ChunkShape{1 << 16, 1 << 14, 3}},
  };
  for (const Case& c : cases) {
    for (int32_t n : {2, 3, 7, 8}) {
      ModelResult model = model_pass(c.input, c.rule, n);
      Files expected = model_files(c.input, model, PassMode{false, n});
      for (unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(std::string(c.label) + ", N=" + std::to_string(n) + ", " +
                     std::to_string(threads) + " threads");
        MemoryFileSystem fs(c.rule);
        fs.files["a"] = c.input;
        Outcome outcome = split_side_by_side(&fs, n, threads, c.shape);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.result.message, "");
        EXPECT_TRUE(outcome.result.output_created);
        EXPECT_EQ(outcome.result.duplicates, model.duplicates);
        EXPECT_TRUE(fs.files == expected) << "the parts differ";
      }
    }
  }
}

std::string sample_input() {
  std::string input;
  for (int i = 0; i < 30; ++i) input += "line " + std::to_string(i / 3) + "\n";
  return input;
}

// Whatever fails on the way, nothing is placed and nothing is left: the caller then splits
// one part after another. Every read by offset and every write fails in turn, until the
// failure falls past the last.
TEST(ParallelSplit, AnyFailureLeavesOnlyTheInput) {
  const std::string input = sample_input();
  for (bool write_fault : {false, true}) {
    bool passed_the_last = false;
    int failures = 0;
    for (int64_t at = 0; at < 400 && !passed_the_last; ++at) {
      SCOPED_TRACE((write_fault ? "write " : "read at ") + std::to_string(at) + " fails");
      MemoryFileSystem fs;
      fs.files["a"] = input;
      Outcome outcome = split_side_by_side(&fs, 3, 3, [&] {
        if (write_fault) {
          fs.fail_write_at = fs.writes + at;
        } else {
          fs.fail_positioned_read_at = fs.reads_at + at;
        }
      });
      if (outcome.done) {
        passed_the_last = true;
        EXPECT_EQ(outcome.result.message, "");
        continue;
      }
      ++failures;
      EXPECT_TRUE((fs.files == Files{{"a", input}})) << "something was left";
      EXPECT_EQ(fs.open_outputs, 0);
    }
    EXPECT_TRUE(passed_the_last);
    EXPECT_GE(failures, 3);  // at least one for each part
  }
}

TEST(ParallelSplit, ChangesSinceTheCount) {
  const std::string input = sample_input();
  struct Case {
    const char* label;
    std::function<void(MemoryFileSystem*)> change;
  };
  const std::vector<Case> cases = {
      {"a part that cannot be created", [](MemoryFileSystem* fs) { fs->refuse_create = {"a.2"}; }},
      {"a file cut short", [](MemoryFileSystem* fs) { fs->files["a"].resize(50); }},
      {"a file cut within its last part", [](MemoryFileSystem* fs) { fs->files["a"].pop_back(); }},
      {"a close that fails", [](MemoryFileSystem* fs) { fs->fail_close_at = fs->closes + 1; }},
      // One part after another reads the file in order and tells an append from a rewrite.
      {"lines appended", [](MemoryFileSystem* fs) { fs->files["a"] += "line 9\nadded\n"; }},
      {"a rewrite of the same size", [](MemoryFileSystem* fs) { fs->files["a"][0] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryFileSystem fs;
    fs.files["a"] = input;
    std::string now;
    Outcome outcome = split_side_by_side(&fs, 3, 3, [&] {
      c.change(&fs);
      now = fs.files["a"];
    });
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE((fs.files == Files{{"a", now}})) << "something was left";
  }
}

// A same-size rewrite while the parts are read side by side, at several of their reads:
// nothing of the split is placed, and one part after another takes it from the start.
TEST(ParallelSplit, RewrittenWhileThePartsAreRead) {
  const std::string input = sample_input();
  std::string rewritten = input;
  for (char& c : rewritten) c = c == '\n' ? c : static_cast<char>(c ^ 1);
  for (int64_t at : {0, 2, 4, 6}) {
    SCOPED_TRACE("at the parts' read " + std::to_string(at));
    MemoryFileSystem fs;
    fs.files["a"] = input;
    int64_t reads_before = 0;
    Outcome outcome = split_side_by_side(&fs, 3, 3, [&] {
      reads_before = fs.reads_at;
      fs.rewrites = {{-1, fs.reads_at + at, rewritten}};
    });
    EXPECT_GT(fs.reads_at, reads_before + at) << "the parts read nothing after the rewrite";
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE((fs.files == Files{{"a", rewritten}})) << "something was left";
  }
}

// A part that cannot take its name is reported as the pass reports it, and no part after
// it is placed.
TEST(ParallelSplit, PartThatCannotBePlaced) {
  const std::string input = sample_input();
  MemoryFileSystem fs;
  fs.files["a"] = input;
  fs.fail_rename = true;
  Outcome outcome = split_side_by_side(&fs, 3, 3);
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.result.message.rfind("Failed to write file a.0: ", 0), 0u)
      << outcome.result.message;
  EXPECT_TRUE(outcome.result.io_error);
  EXPECT_TRUE(outcome.result.output_created);
  EXPECT_TRUE((fs.files == Files{{"a", input}})) << "something was left";
}

// The most outputs closed and waiting for their commit at once, by the log of `fs`.
int most_waiting(const MemoryFileSystem& fs) {
  std::set<std::string> waiting;
  size_t most = 0;
  for (const std::string& entry : fs.log) {
    std::string name = entry.substr(entry.find(' ') + 1);
    if (entry.rfind("close ", 0) == 0) waiting.insert(name);
    if (entry.rfind("commit ", 0) == 0 || entry.rfind("drop ", 0) == 0) waiting.erase(name);
    most = std::max(most, waiting.size());
  }
  return static_cast<int>(most);
}

// More parts than may wait at once are made in batches of that many, each placed before
// the next is begun: the parts are those of one part after another, and no more wait.
// A part of a later batch that fails leaves the batches before placed, and nothing else.
TEST(ParallelSplit, MorePartsThanMayWaitAreMadeInBatches) {
  const int32_t n = 2 * OUTPUTS_WAITING_OPEN_MAX + 5;
  // n - 1 lines a part: every one of the n parts has lines.
  std::string input;
  for (int i = 0; i < n * (n - 1); ++i) input += "line " + std::to_string(i / 2) + "\n";
  ModelResult model = model_pass(input, LineEndRule::kBytes, n);
  Files expected = model_files(input, model, PassMode{false, n});
  ASSERT_EQ(expected.size(), static_cast<size_t>(n) + 1) << "every part has lines";
  MemoryFileSystem fs;
  fs.files["a"] = input;
  Outcome outcome = split_side_by_side(&fs, n, 4);
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.result.message, "");
  EXPECT_EQ(outcome.result.duplicates, model.duplicates);
  EXPECT_TRUE(fs.files == expected) << "the parts differ";
  EXPECT_EQ(most_waiting(fs), OUTPUTS_WAITING_OPEN_MAX);

  MemoryFileSystem failing;
  failing.files["a"] = input;
  failing.refuse_create.insert("a." + std::to_string(OUTPUTS_WAITING_OPEN_MAX + 3));
  outcome = split_side_by_side(&failing, n, 4);
  EXPECT_FALSE(outcome.done);
  Files placed{{"a", input}};
  for (int k = 0; k < OUTPUTS_WAITING_OPEN_MAX; ++k) {
    std::string part = "a." + std::to_string(k);
    placed[part] = expected[part];
  }
  EXPECT_TRUE(failing.files == placed) << "more or less than the first batch is left";
}

}  // namespace

}  // namespace zemra
