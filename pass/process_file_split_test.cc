#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "pass/line_count.h"
#include "pass/line_reader.h"
#include "pass/output.h"
#include "pass/parallel_split.h"
#include "pass/process_file.h"
#include "platform/test_seams.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/sweep_files.h"
#include "tests/threads_for_test.h"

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

// Parts large enough are made side by side where the run allows two threads, and one after
// another where it allows one, with the same files either way.
TEST(Split, LargePartsAreMadeSideBySide) {
  std::string input;
  for (size_t i = 0; input.size() < 2 * PARALLEL_PART_MIN; ++i) {
    std::string line = std::to_string(i);
    input += std::string(15 - line.size(), '0') + line + "\n";
  }
  const size_t lines = input.size() / 16;
  const size_t first_part = 16 * lines_per_part(lines, 2);
  const Files expected =
      split_files(input, {input.substr(0, first_part), input.substr(first_part)});
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadsAllowedForTest allowed(threads);
    MemoryFileSystem fs;
    fs.files["a"] = input;
    const FastPathCounts before = fast_path_counts(FastPath::kParallelSplit);
    PassResult report = run_pass(&fs, {false, 2});
    const FastPathCounts after = fast_path_counts(FastPath::kParallelSplit);
    EXPECT_EQ(report.message, "");
    EXPECT_TRUE(fs.files == expected) << "the parts differ";
    EXPECT_EQ(after.taken - before.taken, threads == 2 ? 1u : 0u) << "made side by side";
    EXPECT_EQ(after.given_up, before.given_up);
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

}  // namespace

}  // namespace zemra
