// In place, the result is written only once it differs from the input: a file with nothing
// to change costs no write, and one that changes late gets the bytes before the change
// from the input itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass/distinct_prefix.h"
#include "pass/line_pass.h"
#include "pass/line_reader.h"
#include "pass/long_line.h"
#include "pass/output.h"
#include "pass/process_file.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

using namespace std::string_literals;

// Distinct lines, `bytes` long or a little more, each ended by `end`.
std::string distinct(size_t bytes, const std::string& end = "\n") {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

// 8-bit text as UTF-16 in either byte order, behind its mark.
std::string utf16(const std::string& text, bool little_endian) {
  std::string units = little_endian ? "\xFF\xFE"s : "\xFE\xFF"s;
  for (char c : text) units += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  return units;
}

struct Clean {
  const char* label;
  std::string input;
  LineEndRule rule = LineEndRule::kBytes;
};

TEST(UnchangedInPlace, AFileWithNothingToChangeIsNotWritten) {
  const std::vector<Clean> cases = {
      {"empty", ""},
      {"one line without a newline", "A"},
      {"small", "A\nB\nA\n"},
      {"past the small blocks, into full ones", distinct(Output::WRITE_BLOCK_SIZE * 5 / 2 + 7)},
      {"a line too long to hold", "a\n" + std::string(LONG_LINE_SIZE + 100, 'L') + "\nb\n"},
      {"UTF-16 LE", utf16(distinct(100000), true)},
      {"UTF-16 BE", utf16(distinct(100000), false)},
      {"CR LF in text mode", distinct(100000, "\r\n"), LineEndRule::kCrLf},
  };
  for (const Clean& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryFileSystem fs(c.rule);
    fs.read_chunk = 40000;  // lines straddle reads
    fs.files["a"] = c.input;
    PassResult report = run_pass(&fs);
    EXPECT_EQ(report.message, "");
    EXPECT_EQ(report.duplicates, 0u);
    EXPECT_TRUE(report.output_created);
    EXPECT_EQ(fs.writes, 0);
    EXPECT_FALSE(log_has_prefix(fs, "commit"));
    EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", c.input}}));
  }
}

// With -k the result is written whatever it is.
TEST(UnchangedInPlace, KeepWritesTheResultEvenWhenItIsTheInput) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nB\n";
  PassResult report = run_pass(&fs, PassMode{true, 0});
  EXPECT_EQ(report.message, "");
  EXPECT_GE(fs.writes, 1);
  EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", "A\nB\n"}, {"a.zem", "A\nB\n"}}));
}

struct FirstChange {
  const char* label;
  std::string input;
  LineEndRule rule = LineEndRule::kBytes;
};

// Runs the pass in place over `a` in `fs`, which holds `input`, and checks the model's
// result: the bytes and the count, a commit only where the result differs, and no write
// at all where it does not.
void expect_models_result(MemoryFileSystem* fs, const std::string& input,
                          const ModelResult& model) {
  const bool changes = model.parts[0] != input;
  PassResult report = run_pass(fs);
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(report.duplicates, model.duplicates);
  ASSERT_EQ(fs->files.size(), 1u);
  EXPECT_TRUE(fs->files["a"] == model.parts[0]) << "the result differs from the model's";
  EXPECT_EQ(log_index(*fs, "commit a") != -1, changes);
  if (!changes) {
    EXPECT_EQ(fs->writes, 0);
  }
}

// `clean`, with the line that starts at or after `at` given again just after it.
std::string repeat_line_at(const std::string& clean, size_t at) {
  size_t start = at == 0 ? 0 : clean.find('\n', at - 1) + 1;
  size_t end = clean.find('\n', start) + 1;
  return clean.substr(0, end) + clean.substr(start);
}

std::vector<FirstChange> first_changes() {
  const size_t block = Output::WRITE_BLOCK_SIZE;
  const std::string clean = distinct(block * 4 + 300);
  const std::string long_line = std::string(LONG_LINE_SIZE + 100, 'L') + "\n";
  std::vector<FirstChange> cases = {
      {"the first line dropped", "A\nA\n" + clean},
      {"the last line dropped", clean + "last\nlast\n"},
      {"the last line, without a newline, dropped", clean + "last\nlast\nlast"},
      {"a long line dropped", "a\n" + long_line + long_line + clean},
      {"a line after a long line dropped", clean + long_line + "b\nb\n"},
      {"a bare LF rewritten in text mode", distinct(block * 3, "\r\n") + "bare\n",
       LineEndRule::kCrLf},
      {"a line dropped in text mode", distinct(block * 3, "\r\n") + "x\r\nx\n", LineEndRule::kCrLf},
      {"UTF-16 LE, a late line dropped", utf16(distinct(block * 2) + "u\nu\nv\n", true)},
      {"UTF-16 BE, a late line dropped", utf16(distinct(block * 2) + "u\nu\nv\n", false)},
  };
  // Around the ends of the first small block, of the small blocks and of a full block.
  for (size_t at :
       {Output::FIRST_BLOCK_SIZE - 1, Output::FIRST_BLOCK_SIZE, Output::FIRST_BLOCK_SIZE + 1,
        2 * block - 1, 2 * block, 2 * block + 1, 3 * block, 3 * block + 1}) {
    cases.push_back({"a line repeated near a block's end", repeat_line_at(clean, at)});
  }
  return cases;
}

TEST(UnchangedInPlace, TheFirstChangeAnywhereGivesTheModelsResult) {
  for (const FirstChange& c : first_changes()) {
    for (size_t chunk : {size_t{4093}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.label) + ", reads of " + std::to_string(chunk) + ", " +
                   std::to_string(c.input.size()) + " bytes");
      ModelResult model = model_pass(c.input, c.rule, 0);
      ASSERT_TRUE(model.parts[0] != c.input) << "the case changes nothing";
      MemoryFileSystem fs(c.rule);
      fs.read_chunk = chunk;
      fs.files["a"] = c.input;
      PassResult report = run_pass(&fs);
      EXPECT_EQ(report.message, "");
      EXPECT_EQ(report.duplicates, model.duplicates);
      EXPECT_NE(log_index(fs, "commit a"), -1);
      ASSERT_EQ(fs.files.size(), 1u);
      EXPECT_TRUE(fs.files["a"] == model.parts[0]) << "the result differs from the model's";
    }
  }
}

// `text` grown by distinct lines and one filler line so that it ends at `offset`, on a
// line end (`offset` lies at least 40 bytes past its end).
std::string ending_at(std::string text, size_t offset) {
  for (size_t i = 0; text.size() + 40 < offset; ++i) text += "entry " + std::to_string(i) + "\n";
  return text + std::string(offset - text.size() - 1, 'f') + "\n";
}

// While the output is still the input, lines are only scanned, and the output moves past
// them with no copy; the first change hands over to the gathering loop. Reads of READ
// bytes put the read boundaries where these cases want them.
TEST(UnchangedInPlace, TheScanWithoutCopiesHandsOverAtTheFirstChange) {
  constexpr size_t READ = 4096;
  const std::string clean = distinct(5 * READ + 300);
  const std::string long_line = std::string(LONG_LINE_SIZE + 100, 'L') + "\n";
  const std::string before_read = ending_at("", 3 * READ - 9) + "repeated\n";  // ends at 3 READ
  const std::vector<FirstChange> cases = {
      {"the second line dropped", "A\nA\n" + clean},
      {"a line dropped in the middle of a read", repeat_line_at(clean, 2 * READ + READ / 2)},
      {"the dropped line starts a read", before_read + "repeated\n" + clean},
      {"the dropped line ends a read", ending_at("", 3 * READ - 14) + "repeat\nrepeat\n" + clean},
      {"the dropped line straddles two reads", ending_at("", 3 * READ - 10) + "a line\na line\n"},
      {"a change, then a last line without a newline", clean + "z\nz\nend"},
      {"a long line dropped", clean + long_line + long_line + "x\n"},
      {"a short line after a long one dropped", clean + long_line + "y\ny\n"},
      {"nothing to change, lines across reads", clean},
      {"nothing to change, a line ends each read", ending_at(ending_at("", READ), 2 * READ)},
      {"nothing to change, the last line repeats but for its newline", clean + "w\nw"},
      {"nothing to change, a long line", clean + long_line + "z\n"},
  };
  for (const FirstChange& c : cases) {
    for (size_t chunk : {READ, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.label) + ", reads of " + std::to_string(chunk));
      ModelResult model = model_pass(c.input, c.rule, 0);
      MemoryFileSystem fs(c.rule);
      fs.read_chunk = chunk;
      fs.files["a"] = c.input;
      expect_models_result(&fs, c.input, model);
    }
  }
}

// An input large enough for helpers, whose result is still the input, is read ahead by one
// job that goes on from block to block; the first change, or a long line, stops it, and
// the pass goes on as any other. When its size is known, the lines that run with no
// duplicate from its start are found first, by offset on several threads, and the pass
// takes on from the last of them.
TEST(UnchangedInPlace, ALargeInputReadOnAheadGivesTheModelsResult) {
  const std::string clean = distinct(HELPERS_MIN + READ_BLOCK_SIZE / 2);
  const std::string long_line = std::string(LONG_LINE_SIZE + 100, 'L') + "\n";
  const std::string wide_line = std::string(100000, 'W') + "\n";  // past the reach
  const size_t middle = clean.find('\n', clean.size() / 2) + 1;
  auto in_middle = [&](const std::string& lines) {
    return clean.substr(0, middle) + lines + clean.substr(middle);
  };
  // A line that ends at a chunk's end and starts again the next chunk.
  const size_t chunk_end = (middle / PREFIX_CHUNK_SIZE + 2) * PREFIX_CHUNK_SIZE;
  const std::string twice_across = ending_at(clean.substr(0, middle), chunk_end - 9) +
                                   "repeated\nrepeated\n" + clean.substr(middle);
  const std::vector<FirstChange> cases = {
      {"nothing to change", clean},
      {"a line dropped just past the small blocks", repeat_line_at(clean, 2 * READ_BLOCK_SIZE)},
      {"a line dropped in the middle", repeat_line_at(clean, clean.size() / 2)},
      {"a line dropped at a chunk's start", twice_across},
      {"the last line dropped", clean + "e\ne\n"},
      {"nothing to change, the last line repeats but for its newline", clean + "w\nw"},
      {"a long line in the middle, dropped", in_middle(long_line + long_line)},
      {"nothing to change, a wide line in the middle", in_middle(wide_line)},
      {"a wide line in the middle, then a line dropped", in_middle(wide_line + "d\nd\n")},
      {"UTF-16, a line dropped in the middle", utf16(repeat_line_at(clean, middle), true)},
  };
  for (const FirstChange& c : cases) {
    const ModelResult model = model_pass(c.input, c.rule, 0);
    for (unsigned threads : {2u, 6u}) {
      for (bool sizes_known : {false, true}) {
        SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " threads" +
                     (sizes_known ? ", size known" : ""));
        ThreadsAllowedForTest allowed(threads);
        MemoryFileSystem fs;
        fs.sizes_known = sizes_known;
        fs.files["a"] = c.input;
        expect_models_result(&fs, c.input, model);
        // With nothing to change and its size known, the file is read by offset, and but
        // for the chunks' reach and a wide line, once.
        if (sizes_known && model.parts[0] == c.input) {
          EXPECT_EQ(fs.reads, 0);
          if (c.input.find(wide_line) == std::string::npos) {
            EXPECT_LT(fs.bytes_read_at, c.input.size() + c.input.size() / 16);
          }
        }
      }
    }
  }
}

// A file that grows while it is searched for its first duplicate is read on past its size
// at open: the lines added are taken as any others, and the result is not placed over a
// changed file. A file cut below what the search read gives no result either.
TEST(UnchangedInPlace, AFileChangedDuringTheSearchIsReadAsItIsThen) {
  const std::string clean = distinct(HELPERS_MIN + READ_BLOCK_SIZE / 2);
  const char* const changed = "Failed to read file a: File changed while it was read\n";
  struct Case {
    const char* label;
    int64_t at;  // the read by offset from which on the file is `then`
    std::string then;
    const char* message;
  };
  // Most of the chunks are read by the twentieth read.
  for (const Case& c : {Case{"distinct lines added", 3, clean + "new 1\nnew 2\n", ""},
                        Case{"a duplicate added", 3, clean + "new\nnew\n", changed},
                        Case{"cut", 20, clean.substr(0, READ_BLOCK_SIZE), changed}}) {
    SCOPED_TRACE(c.label);
    ThreadsAllowedForTest allowed(4);
    MemoryFileSystem fs;
    fs.sizes_known = true;
    fs.files["a"] = clean;
    fs.rewrites.push_back(MemoryFileSystem::Rewrite{-1, c.at, c.then});
    PassResult report = run_pass(&fs);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", c.then}}));
  }
}

// A read that fails while the job reads on is the input's failure: nothing is placed.
TEST(UnchangedInPlace, AReadFailingWhileReadingOnIsAReadError) {
  const std::string input = distinct(HELPERS_MIN + READ_BLOCK_SIZE / 2);
  // The small blocks of the first 2 MiB, then full ones, read on ahead.
  const int64_t small_reads = 2 * READ_BLOCK_SIZE / FIRST_READ_BLOCK_SIZE;
  for (int64_t failing : {small_reads + 1, small_reads + 5}) {
    SCOPED_TRACE("read " + std::to_string(failing) + " fails");
    ThreadsAllowedForTest allowed(2);
    MemoryFileSystem fs;
    fs.fail_read_at = failing;
    fs.files["a"] = input;
    PassResult report = run_pass(&fs);
    EXPECT_EQ(report.message, "Failed to read file a: Input/output error\n");
    EXPECT_TRUE(report.io_error);
    EXPECT_FALSE(log_has_prefix(fs, "commit"));
    EXPECT_EQ(fs.writes, 0);
    EXPECT_TRUE(fs.files["a"] == input) << "the input changed";
  }
}

// The bytes before the first change are read again from the input: a read that fails
// there, or finds the input cut below them, is the input's failure, and nothing is placed.
TEST(UnchangedInPlace, AFailedReadOfThePrefixIsAReadError) {
  const std::string clean = distinct(Output::WRITE_BLOCK_SIZE * 3);
  const std::string input = clean + "z\nz\n";
  MemoryFileSystem fs;
  fs.fail_positioned_read_at = 0;
  fs.files["a"] = input;
  PassResult report = run_pass(&fs);
  EXPECT_EQ(report.message, "Failed to read file a: Input/output error\n");
  EXPECT_TRUE(report.io_error);
  EXPECT_FALSE(log_has_prefix(fs, "commit"));
  EXPECT_EQ(fs.files, (std::map<std::string, std::string>{{"a", input}}));
}

}  // namespace

}  // namespace zemra
