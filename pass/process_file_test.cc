#include "pass/process_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass/line_pass.h"
#include "pass/line_reader.h"
#include "pass/output.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/sweep_files.h"

namespace zemra {

namespace {

using namespace std::string_literals;

TEST(FilePass, ReplacesInputWithDeduplicatedLines) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\nB\nB\nA\n";
  PassResult report = process_file(PassRequest{"a"}, &fs);
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(fs.files["a"], "A\nB\nA\n");
  EXPECT_EQ(fs.files.count("a.zem"), 0u);
  EXPECT_EQ(report.duplicates, 2u);
  EXPECT_TRUE(report.output_created);
}

// Modes in which one output holds the whole result: in place, beside the input, and a
// split into a single part.
const std::vector<PassMode> SINGLE_OUTPUT_MODES = {{false, 0}, {true, 0}, {false, 1}, {true, 1}};

struct LineCase {
  const char* label;
  std::string input;
  std::string output;
  uint64_t duplicates;
};

// Runs every case in every single-output mode and checks the files left and the counters.
void check_cases(LineEndRule rule, const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    // The model the sweeps below lean on must agree with the hand-written table.
    ModelResult model = model_pass(c.input, rule, 0);
    EXPECT_EQ(model.parts[0], c.output) << "model disagrees on " << c.label;
    EXPECT_EQ(model.duplicates, c.duplicates) << "model disagrees on " << c.label;
    for (const PassMode& mode : SINGLE_OUTPUT_MODES) {
      SCOPED_TRACE(std::string(c.label) + ", " + mode_label(mode));
      MemoryFileSystem fs(rule);
      fs.files["a"] = c.input;
      PassResult report = run_pass(&fs, mode);
      EXPECT_EQ(report.message, "");
      EXPECT_FALSE(report.io_error);
      EXPECT_EQ(fs.files, model_files(c.input, ModelResult{{c.output}, c.duplicates}, mode));
      EXPECT_EQ(report.duplicates, c.duplicates);
      EXPECT_TRUE(report.output_created);
    }
  }
}

TEST(FilePass, BytesRuleTable) {
  check_cases(
      LineEndRule::kBytes,
      {
          {"runs shrink to their first line", "A\nA\nB\nB\nA\n", "A\nB\nA\n", 2},
          {"three equal lines", "A\nA\nA\n", "A\n", 2},
          {"empty input", "", "", 0},
          {"single line", "A\n", "A\n", 0},
          {"single line without newline", "A", "A", 0},
          {"final line without newline differs", "A\nA", "A\nA", 0},
          {"case counts", "x\nX\n", "x\nX\n", 0},
          {"trailing space counts", "x \nx\n", "x \nx\n", 0},
          {"no final newline", "A\nB\nB", "A\nB\nB", 0},
          {"no final newline after a run", "A\nA\nB", "A\nB", 1},
          {"only newlines", "\n\n\n", "\n", 2},
          {"equal lines apart all stay", "A\nB\nA\nB\n", "A\nB\nA\nB\n", 0},
          {"NUL inside, differing after it", "a\0b\na\0c\n"s, "a\0b\na\0c\n"s, 0},
          {"NUL inside, equal", "a\0b\na\0b\n"s, "a\0b\n"s, 1},
          {"NUL line vs empty line", "\0\n\n"s, "\0\n\n"s, 0},
          {"CR LF and LF differ", "A\r\nA\n", "A\r\nA\n", 0},
          {"CR LF lines equal", "A\r\nA\r\n", "A\r\n", 1},
          {"lone CR kept", "A\rB\nA\rB\nA\r", "A\rB\nA\r", 1},
          {"Ctrl-Z ordinary", "A\x1a\nA\x1a\nB\x1a", "A\x1a\nB\x1a", 1},
          {"high bytes compared as bytes", "\x81\n\x81\x00\n\x81\n"s, "\x81\n\x81\x00\n\x81\n"s, 0},
      });
}

TEST(FilePass, CrLfRuleTable) {
  check_cases(LineEndRule::kCrLf,
              {
                  {"CR LF equals LF", "A\r\nA\n", "A\r\n", 1},
                  {"LF equals CR LF", "A\nA\r\n", "A\r\n", 1},
                  {"LF ends come out CR LF", "A\nB\nB\n", "A\r\nB\r\n", 1},
                  {"single line", "A\n", "A\r\n", 0},
                  {"empty input", "", "", 0},
                  {"lone CR ordinary", "A\rB\nA\rB\r\n", "A\rB\r\n", 1},
                  {"lone CR differs from none", "A\r\nA\r\r\n", "A\r\nA\r\r\n", 0},
                  {"final line keeps no newline", "A\nA", "A\r\nA", 0},
                  {"CR at end of file", "A\n\r", "A\r\n\r", 0},
                  {"CR at end after CR LF line", "A\r\nA\r", "A\r\nA\r", 0},
                  {"empty lines of both kinds", "\r\n\n\r\n", "\r\n", 2},
                  {"case counts", "x\r\nX\n", "x\r\nX\r\n", 0},
                  {"NUL inside", "a\0b\na\0b\r\na\0c\n"s, "a\0b\r\na\0c\r\n"s, 1},
              });
}

// A line of `size` bytes, newline included, whose last byte before the newline is `last`.
std::string long_line(size_t size, char last) {
  return std::string(size - 2, 'x') + last + "\n";
}

TEST(FilePass, LongLinesAreComparedWhole) {
  const std::vector<size_t> sizes = {4094, 4095, 4096, 4097, 8190, 8191, 12286,
                                     // About the first reads' block and the output's
                                     // first blocks, which a small file stays within.
                                     FIRST_READ_BLOCK_SIZE - 1, FIRST_READ_BLOCK_SIZE + 1,
                                     Output::FIRST_BLOCK_SIZE + 1, READ_BLOCK_SIZE - 1,
                                     READ_BLOCK_SIZE, READ_BLOCK_SIZE + 1, 3 * READ_BLOCK_SIZE + 7};
  for (size_t size : sizes) {
    // Lines of only 'x' would fall into equal 4095-byte pieces; none of them may go.
    std::string plain = std::string(size - 1, 'x') + "\n";
    std::string a = long_line(size, 'a');
    std::string b = long_line(size, 'b');
    std::string a_open = a.substr(0, a.size() - 1);
    std::string input = plain + a + a + b + b + a_open;
    std::string expected = plain + a + b + a_open;
    // Small reads split the line at odd places; lines of MiB take larger ones.
    for (size_t chunk : {SIZE_MAX, size < 65536 ? size_t{4093} : size_t{65537}}) {
      for (const PassMode& mode : std::vector<PassMode>{{false, 0}, {true, 0}, {false, 2}}) {
        SCOPED_TRACE("line size " + std::to_string(size) + ", chunk " + std::to_string(chunk) +
                     ", " + mode_label(mode));
        MemoryFileSystem fs;
        fs.read_chunk = chunk;
        fs.files["a"] = input;
        PassResult report = run_pass(&fs, mode);
        EXPECT_EQ(report.message, "");
        ModelResult model = model_pass(input, LineEndRule::kBytes, mode.split_parts);
        if (mode.split_parts == 0) {
          ASSERT_EQ(model.parts[0], expected);
        }
        EXPECT_TRUE(fs.files == model_files(input, model, mode)) << "files differ from the model";
        EXPECT_EQ(report.duplicates, 2u);
      }
    }
  }
}

// Short inputs whose lines, run with every small read size, end at every offset of a read.
const std::vector<std::string> STRADDLE_INPUTS = {
    "A\nA\nB\nB\nA\n",
    "abc\nabc\nabcd\nabcd\nabc\nabc",
    "one line that is longer than some reads\none line that is longer than some reads\n"
    "one line that is longer than some reads!\n",
    "\n\n\nx\n\nx\nx",
    "a\0b\na\0b\na\0c\n\0\n\0\n"s,
    "A\r\nA\nA\r\nB\rC\nB\rC\r\n\r\n\n\r",
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n"
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n"
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy\n",
};

struct PassOutcome {
  std::map<std::string, std::string> files;
  uint64_t duplicates = 0;
  std::string message;
};

PassOutcome run_with_chunk(LineEndRule rule, const std::string& input, const PassMode& mode,
                           size_t chunk) {
  MemoryFileSystem fs(rule);
  fs.read_chunk = chunk;
  fs.files["a"] = input;
  PassResult report = run_pass(&fs, mode);
  return PassOutcome{fs.files, report.duplicates, report.message};
}

TEST(FilePass, LinesStraddlingReadsAtEveryOffset) {
  const std::vector<PassMode> modes = {{false, 0}, {true, 0}, {false, 2}, {false, 3}, {true, -2}};
  for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
    for (const std::string& input : STRADDLE_INPUTS) {
      for (const PassMode& mode : modes) {
        PassOutcome whole = run_with_chunk(rule, input, mode, SIZE_MAX);
        ModelResult model = model_pass(input, rule, mode.split_parts);
        SCOPED_TRACE(std::string(rule == LineEndRule::kCrLf ? "CR LF" : "bytes") + ", " +
                     mode_label(mode) + ", input " + escaped(input));
        EXPECT_EQ(whole.message, "");
        EXPECT_EQ(whole.files, model_files(input, model, mode));
        EXPECT_EQ(whole.duplicates, model.duplicates);
        for (size_t chunk = 1; chunk <= 70; ++chunk) {
          PassOutcome pieces = run_with_chunk(rule, input, mode, chunk);
          EXPECT_EQ(pieces.message, "") << "chunk " << chunk;
          EXPECT_EQ(pieces.files, whole.files) << "chunk " << chunk;
          EXPECT_EQ(pieces.duplicates, whole.duplicates) << "chunk " << chunk;
        }
      }
    }
  }
}

// Lines about the end of the first full read block, with the block ending at each offset
// of a short run of duplicates.
TEST(FilePass, LinesStraddlingTheReadBlock) {
  const std::vector<std::string> tails = {"dup\ndup\ndup\nend\n", "dup\r\ndup\ndup", "\n\n\n"};
  for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
    for (const std::string& tail : tails) {
      for (size_t offset = 0; offset <= tail.size() + 1; ++offset) {
        // Filler of distinct 64-byte lines, then "dup" just before the tail, so the last line
        // written before the block ends must be kept to compare with the lines after it.
        std::string input;
        size_t filler = READ_BLOCK_SIZE - offset - 4;
        for (size_t i = 0; input.size() + 128 < filler; ++i) {
          std::string number = std::to_string(i);
          input += std::string(63 - number.size(), '-') + number + "\n";
        }
        input += std::string(filler - input.size() - 1, '=') + "\n";
        input += "dup\n" + tail;
        ASSERT_EQ(input.size(), READ_BLOCK_SIZE - offset + tail.size());
        for (const PassMode& mode : std::vector<PassMode>{{false, 0}, {false, 7}}) {
          SCOPED_TRACE("tail " + escaped(tail) + ", block ends " + std::to_string(offset) +
                       " bytes into it, " + mode_label(mode));
          PassOutcome outcome = run_with_chunk(rule, input, mode, SIZE_MAX);
          ModelResult model = model_pass(input, rule, mode.split_parts);
          EXPECT_EQ(outcome.message, "");
          EXPECT_TRUE(outcome.files == model_files(input, model, mode)) << "files differ";
          EXPECT_EQ(outcome.duplicates, model.duplicates);
        }
      }
    }
  }
}

TEST(FilePass, LongLinesAndRepeatsAcrossRefillsOfEveryShape) {
  // Lines longer than a read block make the buffer grow; the odd read sizes put line
  // ends and refills at every kind of offset.
  const std::string long_a(READ_BLOCK_SIZE * 2 + 123, 'a');
  const std::string long_b(READ_BLOCK_SIZE + 1, 'b');
  std::string text;
  for (int i = 0; i < 3; ++i) {
    text += pattern(3000 + static_cast<size_t>(i));
    text += "\nrepeat\nrepeat\n" + long_a + "\n" + long_a + "\n" + long_b + "\nshort\nshort";
    text += "\n" + long_b + "\n";
  }
  text += long_a;  // no final LF
  const ModelResult model = model_pass(text, LineEndRule::kBytes, 0);
  ASSERT_GT(model.duplicates, 0u);
  for (size_t chunk : {size_t{4093}, size_t{65536 + 17}, READ_BLOCK_SIZE - 1, SIZE_MAX}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    MemoryFileSystem fs;
    fs.files["a"] = text;
    fs.read_chunk = chunk;
    PassResult report = run_pass(&fs, {true, 0});
    EXPECT_EQ(report.message, "");
    EXPECT_TRUE(fs.files["a.zem"] == model.parts[0]) << "a.zem differs";
    EXPECT_EQ(report.duplicates, model.duplicates);
    EXPECT_TRUE(fs.files["a"] == text) << "the input changed";
  }
}

// An input that tells a size below HELPERS_MIN is read and written in the first, small
// blocks throughout; one that tells none (a pipe) or a larger one moves on to full blocks
// after its first 2 MiB. The result is the same either way.
TEST(FilePass, BlocksStaySmallForAnInputOfAKnownSmallSize) {
  struct Case {
    const char* label;
    bool sizes_known;
    bool small;
  };
  // Every eighth line repeated: the output too passes its first 2 MiB.
  std::string input;
  for (size_t i = 0; input.size() < 4 * READ_BLOCK_SIZE; ++i) {
    input += "record " + std::to_string(i - i / 8) + "\n";
  }
  ASSERT_LT(input.size(), HELPERS_MIN);
  const ModelResult model = model_pass(input, LineEndRule::kBytes, 0);
  for (const Case& c : {Case{"size known", true, true}, Case{"size not known", false, false}}) {
    for (const PassMode& mode : {PassMode{false, 0}, PassMode{true, 0}}) {
      SCOPED_TRACE(std::string(c.label) + ", " + mode_label(mode));
      MemoryFileSystem fs;
      fs.sizes_known = c.sizes_known;
      fs.files["a"] = input;
      PassResult report = run_pass(&fs, mode);
      EXPECT_EQ(report.message, "");
      EXPECT_EQ(fs.files, model_files(input, model, mode));
      // Past the first 2 MiB, full blocks take a few reads and writes, small ones many. In
      // place the bytes before the first change are one write more, copied from the input.
      const int64_t full_reads = 2 * READ_BLOCK_SIZE / FIRST_READ_BLOCK_SIZE + 4;
      const int64_t full_writes = 2 * Output::WRITE_BLOCK_SIZE / Output::FIRST_BLOCK_SIZE + 5;
      EXPECT_EQ(fs.reads > full_reads, c.small) << fs.reads << " reads";
      EXPECT_EQ(fs.writes > full_writes, c.small) << fs.writes << " writes";
    }
  }
}

TEST(FilePass, KeepInputOverwritesAnExistingZem) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\n";
  fs.files["a.zem"] = "an older and much longer result\nthat must not survive\n";
  PassResult report = run_pass(&fs, {true, 0});
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", "A\nA\n"}, {"a.zem", "A\n"}}));
  EXPECT_NE(log_index(fs, "commit a.zem"), -1);
  EXPECT_EQ(log_index(fs, "commit a"), -1);
}

// The result is made durable and closed before its one rename over the input; the name
// "a.zem" plays no part, so a file there stays as it was.
TEST(FilePass, InPlaceReplacesTheInputByOneRenameAfterSync) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\nB\n";
  fs.files["a.zem"] = "stale leftover\n";
  PassResult report = run_pass(&fs);
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(fs.files,
            (std::map<std::string, std::string>{{"a", "A\nB\n"}, {"a.zem", "stale leftover\n"}}));
  long sync = log_index(fs, "sync a");
  long close = log_index(fs, "close a");
  long commit = log_index(fs, "commit a");
  ASSERT_NE(sync, -1);
  ASSERT_NE(commit, -1);
  EXPECT_LT(sync, commit);
  EXPECT_LT(close, commit);
  EXPECT_FALSE(log_has_prefix(fs, "drop"));
}

// Only the file that replaces the input is made as a replacement (no link followed, the
// input's owner and mode); outputs that stay beside the input are made as ordinary files.
TEST(FilePass, CreateModeFollowsTheOutputsRole) {
  struct Case {
    PassMode mode;
    std::map<std::string, CreateMode> modes;
  };
  const std::vector<Case> cases = {
      {{false, 0}, {{"a", CreateMode::kReplacement}}},
      {{true, 0}, {{"a.zem", CreateMode::kBeside}}},
      {{false, 2}, {{"a.0", CreateMode::kBeside}, {"a.1", CreateMode::kBeside}}},
      {{true, 2}, {{"a.0", CreateMode::kBeside}, {"a.1", CreateMode::kBeside}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_label(c.mode));
    MemoryFileSystem fs;
    fs.files["a"] = "A\nB\n";
    PassResult report = run_pass(&fs, c.mode);
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(fs.create_modes, c.modes);
  }
}

// ---- Faults ----

const std::vector<PassMode> REPLACE_AND_KEEP = {{false, 0}, {true, 0}};

TEST(FilePassFaults, FailingReadLeavesInputAndNoOutput) {
  const std::string input = "A\nA\nB\nB\nC\n";
  for (const PassMode& mode : REPLACE_AND_KEEP) {
    // Count the reads of a clean run, then fail each of them in turn: the first, the
    // middle ones and the one that finds the end.
    MemoryFileSystem clean;
    clean.read_chunk = 4;
    clean.files["a"] = input;
    (void)run_pass(&clean, mode);
    ASSERT_GE(clean.reads, 3);
    for (int64_t at = 0; at < clean.reads; ++at) {
      SCOPED_TRACE(mode_label(mode) + ", read " + std::to_string(at) + " fails");
      MemoryFileSystem fs;
      fs.read_chunk = 4;
      fs.fail_read_at = at;
      fs.files["a"] = input;
      PassResult report = run_pass(&fs, mode);
      EXPECT_EQ(report.message, "Failed to read file a: Input/output error\n");
      EXPECT_TRUE(report.io_error);
      EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", input}}));
      EXPECT_FALSE(log_has_prefix(fs, "commit"));
    }
  }
}

// Numbered distinct lines with runs of duplicates, `bytes` long or a little more.
// Every third line repeated, or with `repeats` false none.
std::string big_input(size_t bytes, bool repeats = true) {
  std::string input;
  for (size_t i = 0; input.size() < bytes; ++i) {
    std::string line = "line " + std::to_string(i) + " of a file bigger than a write block\n";
    input += line;
    if (repeats && i % 3 == 0) input += line;
  }
  return input;
}

TEST(FilePassFaults, FailingWriteLeavesInputAndRemovesOutput) {
  const std::vector<std::string> inputs = {
      big_input(Output::WRITE_BLOCK_SIZE * 5 / 2),
      // A line longer than the write buffer goes to the file in one write of its own.
      "head\n" + std::string(Output::WRITE_BLOCK_SIZE + 100, 'L') + "\n" + big_input(1000),
      // No duplicate: with -k every write is swept; in place nothing is written at all, but
      // in text mode, where each line end is rewritten.
      big_input(Output::WRITE_BLOCK_SIZE * 4 + 1000, false),
  };
  for (SweepFiles::Kind kind : SWEEP_KINDS) {
    for (const std::string& input : inputs) {
      for (const PassMode& mode : REPLACE_AND_KEEP) {
        SweepFiles clean(kind);
        clean.write("a", input);
        PassResult clean_result = run_pass(clean.fs(), mode, clean.path("a"));
        ASSERT_EQ(clean_result.message, "");
        const int64_t writes = clean.fs()->writes;
        // In place, a result that is the input byte for byte (no line dropped, no line end
        // rewritten) is never written.
        if (!mode.keep_input && clean.files()["a"] == input) {
          EXPECT_EQ(writes, 0);
          continue;
        }
        ASSERT_GE(writes, 2);
        for (int64_t at = 0; at < writes; ++at) {
          SCOPED_TRACE(std::string(kind_label(kind)) + ", " + mode_label(mode) + ", write " +
                       std::to_string(at) + " of " + std::to_string(writes) + " fails");
          SweepFiles run(kind);
          run.fs()->fail_write_at = at;
          run.write("a", input);
          PassResult report = run_pass(run.fs(), mode, run.path("a"));
          EXPECT_EQ(report.message,
                    "Failed to write file " + run.path("a.zem") + ": No space left on device\n");
          EXPECT_TRUE(report.io_error);
          std::map<std::string, std::string> files = run.files();
          EXPECT_EQ(files.size(), 1u) << "the incomplete a.zem stayed";
          EXPECT_TRUE(files["a"] == input) << "the input changed";
          EXPECT_FALSE(log_has_prefix(*run.fs(), "commit"));
        }
      }
    }
  }
}

TEST(FilePassFaults, FailingSyncOrCloseLeavesInputAndRemovesOutput) {
  struct Fault {
    const char* label;
    bool sync;
    bool close;
    PassMode mode;
  };
  const std::vector<Fault> faults = {
      {"sync in place", true, false, {false, 0}},
      {"close in place", false, true, {false, 0}},
      {"close with -k", false, true, {true, 0}},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.label);
    MemoryFileSystem fs;
    fs.fail_sync = fault.sync;
    fs.fail_close = fault.close;
    fs.files["a"] = "A\nA\nB\n";
    PassResult report = run_pass(&fs, fault.mode);
    EXPECT_EQ(report.message, "Failed to write file a.zem: Input/output error\n");
    EXPECT_TRUE(report.io_error);
    EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", "A\nA\nB\n"}}));
    EXPECT_FALSE(log_has_prefix(fs, "commit"));
  }
}

// A result that cannot take its final name is a write failure of that name: nothing is
// placed, whatever stood at the names stays, and no temporary is left.
TEST(FilePassFaults, FailingRenameIsAWriteErrorAndPlacesNothing) {
  struct Case {
    PassMode mode;
    std::string named;
  };
  const std::vector<Case> cases = {{{false, 0}, "a"}, {{true, 0}, "a.zem"}, {{false, 2}, "a.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_label(c.mode));
    MemoryFileSystem fs;
    fs.fail_rename = true;
    fs.files["a"] = "A\nA\nB\n";
    fs.files["a.zem"] = "stale\n";
    PassResult report = run_pass(&fs, c.mode);
    EXPECT_EQ(report.message, "Failed to write file " + c.named + ": Permission denied\n");
    EXPECT_TRUE(report.io_error);
    EXPECT_NE(log_index(fs, "commit " + c.named), -1);
    EXPECT_NE(log_index(fs, "drop " + c.named), -1);
    EXPECT_EQ(fs.files,
              (std::map<std::string, std::string>{{"a", "A\nA\nB\n"}, {"a.zem", "stale\n"}}));
    EXPECT_TRUE(report.output_created);
  }
}

// A writer appended to the input while it was read: in place the input is not replaced
// and keeps the appended bytes; an output beside the input does not depend on it.
TEST(FilePassFaults, InputChangedBeforeTheReplacementIsRefused) {
  for (const PassMode& mode : std::vector<PassMode>{{false, 0}, {true, 0}}) {
    SCOPED_TRACE(mode_label(mode));
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\n";
    fs.append_before_commit = "late\n";
    PassResult report = run_pass(&fs, mode);
    std::map<std::string, std::string> expected = {{"a", "A\nA\nlate\n"}};
    if (mode.keep_input) {
      EXPECT_EQ(report.message, "");
      EXPECT_FALSE(report.io_error);
      expected = {{"a", "A\nA\n"}, {"a.zem", "A\n"}};
    } else {
      EXPECT_EQ(report.message, "Failed to read file a: File changed while it was read\n");
      EXPECT_TRUE(report.io_error);
      EXPECT_EQ(log_index(fs, "commit a"), -1);
    }
    EXPECT_EQ(fs.files, expected);
    EXPECT_TRUE(report.output_created);
  }
}

// The input's directory moves and a link to another directory takes its name between
// two steps of the pass: every step stays with the directory the input was opened in.
TEST(FilePassFaults, DirectorySwappedDuringThePassIsNotFollowed) {
  struct Case {
    PassMode mode;
    std::string step;
    std::string output;  // where the result lands, in the moved directory
  };
  const std::vector<Case> cases = {{{false, 0}, "create", "moved/a"},
                                   {{false, 0}, "commit", "moved/a"},
                                   {{true, 0}, "create", "moved/a.zem"},
                                   {{true, 0}, "commit", "moved/a.zem"},
                                   {{false, 2}, "commit", "moved/a.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_label(c.mode) + ", before " + c.step);
    MemoryFileSystem fs;
    fs.files["d/a"] = "A\nA\n";
    fs.files["victim/a"] = "precious\n";
    fs.swap = MemoryFileSystem::DirectorySwap{c.step, "d", "moved", "victim"};
    PassResult report = run_pass(&fs, c.mode, "d/a");
    EXPECT_EQ(report.message, "");
    EXPECT_FALSE(fs.swap.has_value()) << "the swap never came";
    std::map<std::string, std::string> expected = {{"victim/a", "precious\n"}, {c.output, "A\n"}};
    if (c.mode.keep_input || c.mode.split_parts != 0) expected["moved/a"] = "A\nA\n";
    if (c.mode.split_parts != 0) expected["moved/a.1"] = "";
    EXPECT_EQ(fs.files, expected);
  }
}

TEST(FilePassFaults, InputThatCannotBeOpenedIsSkipped) {
  for (const PassMode& mode : std::vector<PassMode>{{false, 0}, {true, 0}, {false, 3}}) {
    for (bool missing : {true, false}) {
      SCOPED_TRACE(mode_label(mode) + (missing ? ", missing" : ", refused"));
      MemoryFileSystem fs;
      if (!missing) {
        fs.files["a"] = "A\nA\n";
        fs.refuse_open.insert("a");
      }
      auto before = fs.files;
      PassResult report = run_pass(&fs, mode);
      EXPECT_EQ(report.message, "Failed to open file a\n");
      EXPECT_FALSE(report.io_error);
      EXPECT_EQ(fs.files, before);
      EXPECT_FALSE(report.output_created);
      EXPECT_EQ(report.duplicates, 0u);
      EXPECT_FALSE(log_has_prefix(fs, "create"));
    }
  }
}

TEST(FilePassFaults, OutputThatCannotBeCreatedLeavesInput) {
  struct Refusal {
    const char* label;
    PassMode mode;
    bool link;  // a.zem is a link to the input rather than a name the system refuses
  };
  const std::vector<Refusal> refusals = {
      {"refused in place", {false, 0}, false},
      {"refused with -k", {true, 0}, false},
      {"link to the input with -k", {true, 0}, true},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\nB\n";
    if (refusal.link) {
      fs.links["a.zem"] = "a";
    } else {
      fs.refuse_create.insert("a.zem");
    }
    PassResult report = run_pass(&fs, refusal.mode);
    EXPECT_EQ(report.message, "Failed to create file a.zem\n");
    EXPECT_FALSE(report.io_error);
    EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", "A\nA\nB\n"}}));
    EXPECT_FALSE(report.output_created);
    EXPECT_EQ(report.duplicates, 0u);
    EXPECT_FALSE(log_has_prefix(fs, "commit"));
  }
}

// In place the result never goes near the ".zem" name: a link there, to the input or to
// another file, is left as it was.
TEST(FilePass, InPlaceLeavesTheZemNameAlone) {
  for (const std::string target : {"a", "other"}) {
    SCOPED_TRACE("a.zem links to " + target);
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\nB\n";
    fs.files["other"] = "other\n";
    fs.links["a.zem"] = target;
    PassResult report = run_pass(&fs);
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(fs.files,
              (std::map<std::string, std::string>{{"a", "A\nB\n"}, {"other", "other\n"}}));
    EXPECT_EQ(fs.links, (std::map<std::string, std::string>{{"a.zem", target}}));
  }
}

}  // namespace

}  // namespace zemra
