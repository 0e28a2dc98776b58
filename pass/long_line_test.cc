// Lines too long to hold, which the pass streams from a regular file: compared piece by
// piece with the last line written, and written with their first pieces read back.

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

std::vector<Case> long_line_cases() {
  const size_t size = LONG_LINE_SIZE + 100;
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
      {"a long line of CRs", std::string(size, '\r') + "\n" + std::string(size, '\r') + "\r\n"},
  };
}

// Every case in every mode under both rules, read whole or in small pieces, and from an
// input that cannot be read back, which holds the long line instead: each gives what the
// model gives.
TEST(LongLines, MatchTheModel) {
  const std::vector<PassMode> modes = {{false, 0}, {true, 0}, {false, 2}};
  for (const Case& c : long_line_cases()) {
    for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
      for (const PassMode& mode : modes) {
        for (size_t chunk : {SIZE_MAX, size_t{100000}}) {
          for (bool no_read_at : {false, true}) {
            if (no_read_at && chunk != SIZE_MAX) continue;
            SCOPED_TRACE(std::string(c.label) + (rule == LineEndRule::kCrLf ? ", CR LF" : "") +
                         ", " + mode_label(mode) + ", chunk " + std::to_string(chunk) +
                         (no_read_at ? ", held" : ", streamed"));
            MemoryFileSystem fs(rule);
            fs.read_chunk = chunk;
            fs.no_read_at = no_read_at;
            fs.files["a"] = c.input;
            PassResult result = run_pass(&fs, mode);
            ModelResult model = model_pass(c.input, rule, mode.split_parts);
            EXPECT_EQ(result.message, "");
            EXPECT_EQ(result.duplicates, model.duplicates);
            EXPECT_TRUE(fs.files == model_files(c.input, model, mode));
            if (no_read_at) {
              EXPECT_EQ(fs.reads_at, 0);
            }
          }
        }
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
