// Lines too long to hold, which the pass streams from any input, in 8-bit and in UTF-16
// text: compared piece by piece with the last line written, read back by offset from the
// input or, from a pipe, from the output, and written with their first pieces taken from
// the line they equalled.

#include "pass/long_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass/line_reader.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"

namespace zemra {

namespace {

// A line of `size` bytes before its line end, of varied bytes with no LF among them.
std::string long_content(size_t size, char seed = 'a') {
  std::string line(size, ' ');
  for (size_t i = 0; i < size; ++i) line[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return line;
}

// The same with byte `at` changed.
std::string changed_at(std::string line, size_t at) {
  line[at] = static_cast<char>(line[at] ^ 0x20);
  return line;
}

struct Case {
  const char* label;
  std::string input;
};

// Lines of `size` bytes and about it, in 8-bit text.
std::vector<Case> long_line_cases(size_t size = LONG_LINE_SIZE + 100) {
  const std::string big = long_content(size);
  const std::string other = long_content(size - 1, 'b');
  return {
      {"a long line last in the file, without LF", "short\nshort\n" + big},
      {"a long line last in the file, with LF", "short\n" + big + "\n"},
      {"a long line and its duplicate", big + "\n" + big + "\n" + big + "\nx\n"},
      {"a long line and its duplicate without LF", big + "\n" + big},
      {"two long lines that differ in their last byte",
       big + "\n" + changed_at(big, size - 1) + "\n"},
      {"two long lines that differ in the middle", big + "\n" + changed_at(big, size / 2) + "\n"},
      {"two long lines that differ in the first byte", big + "\n" + changed_at(big, 0) + "\n"},
      {"a long line, then one a byte longer", big + "\n" + big + "z\n"},
      {"a long line, then one a byte shorter", big + "z\n" + big + "\n"},
      {"a long line between short ones and its copy after them",
       "a\n" + big + "\na\n" + big + "\n" + other + "\n" + other + "\na\na"},
      {"CR LF and LF ends on copies", big + "\r\n" + big + "\n" + big + "\r\n" + other + "\n"},
      {"a CR that ends no line", big + "\r" + big + "\r\n" + big + "\r\n"},
      {"a long line, then its copy with a CR and no LF", big + "\n" + big + "\r"},
      {"a long line of CRs", std::string(size, '\r') + "\n" + std::string(size, '\r') + "\r\n"},
  };
}

// `text` as UTF-16 in the byte order `big`, after its mark: each byte a unit. LF and CR
// stay U+000A and U+000D; any other byte b is U+0Abb (U+0A00 for 'a'), so that 0x0A and
// 0x00 bytes stand side by side across units, where they end no line.
std::string utf16(const std::string& text, bool big) {
  std::string wide = big ? "\xFE\xFF" : "\xFF\xFE";
  for (char byte : text) {
    char low = byte == 'a' ? '\0' : byte;
    char high = byte == '\n' || byte == '\r' ? '\0' : '\x0A';
    wide += big ? std::string{high, low} : std::string{low, high};
  }
  return wide;
}

// How the pass is given its input: a regular file, or a pipe, which cannot be read twice
// (then only with -k, as the program allows), in reads of at most `chunk` bytes.
struct Input {
  bool pipe;
  size_t chunk;
};

std::string input_label(const Input& input) {
  return std::string(input.pipe ? "pipe" : "file") + ", chunk " + std::to_string(input.chunk);
}

// Runs `text` through the pass from `input` in every mode it allows, and compares with
// the model. A pipe is never read by offset.
void expect_model(const std::string& text, LineEndRule rule, const Input& input) {
  const std::vector<PassMode> modes = {{false, 0}, {true, 0}, {false, 2}};
  for (const PassMode& mode : modes) {
    if (input.pipe && !mode.keep_input) continue;
    SCOPED_TRACE(std::string(rule == LineEndRule::kCrLf ? "CR LF, " : "") + mode_label(mode) +
                 ", " + input_label(input));
    MemoryFileSystem fs(rule);
    fs.read_chunk = input.chunk;
    fs.no_read_at = input.pipe;
    fs.files["a"] = text;
    PassResult result = run_pass(&fs, mode);
    ModelResult model = model_pass(text, rule, mode.split_parts);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.duplicates, model.duplicates);
    EXPECT_TRUE(fs.files == model_files(text, model, mode));
    if (input.pipe) {
      EXPECT_EQ(fs.reads_at, 0);
    }
  }
}

// Every case in every mode under both rules, from a file read whole or in small pieces,
// and from a pipe in pieces of several sizes: each gives what the model gives.
TEST(LongLines, MatchTheModel) {
  const std::vector<Input> inputs = {
      {false, SIZE_MAX}, {false, 100000}, {true, SIZE_MAX}, {true, 100000}, {true, 97}};
  for (const Case& c : long_line_cases()) {
    SCOPED_TRACE(c.label);
    for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
      for (const Input& input : inputs) expect_model(c.input, rule, input);
    }
  }
}

// The same cases in UTF-16, in both byte orders, their lines of as many units as the
// 8-bit ones have bytes by half: lines streamed unit by unit, in reads that end inside a
// unit, and a unit cut short at the end of the file, which is data.
TEST(LongLines, MatchTheModelInUtf16) {
  const size_t size = LONG_LINE_SIZE / 2 + 100;
  const std::string big = long_content(size);
  const std::vector<Input> inputs = {{false, SIZE_MAX}, {true, 100001}, {true, 97}};
  for (bool big_end : {false, true}) {
    std::vector<Case> cases;
    for (const Case& c : long_line_cases(size)) cases.push_back({c.label, utf16(c.input, big_end)});
    cases.push_back({"a long line, then its copy and an odd final 0x0A byte",
                     utf16(big + "\n" + big, big_end) + "\x0A"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (big_end ? ", UTF-16 BE" : ", UTF-16 LE"));
      for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
        for (const Input& input : inputs) expect_model(c.input, rule, input);
      }
    }
  }
}

// A long line compared with a long one before it reads that one back; a line written
// after its first pieces were compared reads them back too.
TEST(LongLines, AreReadBackByOffset) {
  const std::string big = long_content(LONG_LINE_SIZE + 100);
  MemoryFileSystem fs;
  fs.read_chunk = LONG_LINE_SIZE / 64;  // the first line streams from its last 101 bytes
  fs.files["a"] = big + "\n" + big + "\n" + changed_at(big, LONG_LINE_SIZE + 50) + "\n";
  PassResult result = run_pass(&fs, PassMode{true, 0});
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.duplicates, 1u);
  EXPECT_EQ(fs.files["a.zem"], big + "\n" + changed_at(big, LONG_LINE_SIZE + 50) + "\n");
  EXPECT_GT(fs.reads_at, 0);
}

// From a pipe, which cannot be read twice, a long line is compared with the long one
// before it by reading that one back from the output, and a line that differs late takes
// its first pieces from there too. A read back that fails is the output's failure: no
// output is left.
TEST(LongLines, FromAPipeAreReadBackFromTheOutput) {
  // Each line streams from about its LONG_LINE_SIZE-th byte on, in small pieces.
  const std::string big = long_content(2 * LONG_LINE_SIZE);
  const std::string late = changed_at(big, 2 * LONG_LINE_SIZE - 50);
  const std::string input = big + "\n" + big + "\n" + late + "\n";
  auto pipe = [&](MemoryFileSystem* fs) {
    fs->read_chunk = LONG_LINE_SIZE / 64;
    fs->no_read_at = true;
    fs->files["a"] = input;
  };
  MemoryFileSystem clean;
  pipe(&clean);
  PassResult result = run_pass(&clean, PassMode{true, 0});
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.duplicates, 1u);
  EXPECT_TRUE(clean.files["a.zem"] == big + "\n" + late + "\n");
  EXPECT_EQ(clean.reads_at, 0);
  ASSERT_GT(clean.output_reads_at, 64);  // piece by piece
  for (int64_t at : {int64_t{0}, clean.output_reads_at - 1}) {
    SCOPED_TRACE(at);
    MemoryFileSystem fs;
    pipe(&fs);
    fs.fail_output_read_at = at;
    result = run_pass(&fs, PassMode{true, 0});
    EXPECT_EQ(result.message, "Failed to write file a.zem: Input/output error\n");
    EXPECT_TRUE(result.io_error);
    EXPECT_EQ(fs.files.count("a.zem"), 0u);
    EXPECT_TRUE(fs.files["a"] == input);
  }
}

// A file cut while a long line is streamed, when the line is its predecessor's copy so
// far: the bytes that it must be compared with, or that must be written if it ends here,
// are gone from the input. That is a read error, and no output is left, in place or
// beside.
TEST(LongLines, AFileCutUnderThePassIsAReadError) {
  // The second line streams from its LONG_LINE_SIZE-th byte, and is cut a quarter of
  // its length before its end.
  const std::string big = long_content(2 * LONG_LINE_SIZE);
  const std::string input = big + "\n" + big + "\n";
  const size_t chunk = LONG_LINE_SIZE / 64;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-k" : "in place");
    MemoryFileSystem clean;
    clean.read_chunk = chunk;
    clean.files["a"] = input;
    ASSERT_EQ(run_pass(&clean, PassMode{keep, 0}).message, "");
    MemoryFileSystem fs;
    fs.read_chunk = chunk;
    fs.files["a"] = input;
    fs.shrink_at_read = clean.reads - 32;
    fs.shrink_to = 1;
    PassResult result = run_pass(&fs, PassMode{keep, 0});
    EXPECT_EQ(result.message, "Failed to read file a: File changed while it was read\n");
    EXPECT_TRUE(result.io_error);
    EXPECT_EQ(fs.files.count("a.zem"), 0u);
    EXPECT_TRUE(fs.files["a"] == input.substr(0, 1));
  }
}

}  // namespace

}  // namespace zemra
