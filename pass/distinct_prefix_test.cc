#include "pass/distinct_prefix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/escaped.h"
#include "tests/memory_file_system.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

using namespace std::string_literals;

// Chunks of 64 bytes with a reach of 16: a few hundred bytes cross many chunk ends.
constexpr uint64_t CHUNK = 64;
constexpr size_t REACH = 16;

// The furthest answer: the start of the last line such that it and every line from the
// second on differ from the line before, and it ends with an LF.
uint64_t furthest_prefix(const std::string& text) {
  uint64_t furthest = 0;
  std::string before;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;
    std::string line = text.substr(start, lf + 1 - start);
    if (start != 0 && line == before) break;
    furthest = start;
    before = line;
    start = lf + 1;
  }
  return furthest;
}

// Whether `at` is 0 or follows an LF.
bool line_start(const std::string& text, uint64_t at) {
  return at == 0 || (at <= text.size() && text[at - 1] == '\n');
}

// Distinct lines of 4 to 8 bytes, `bytes` long or a little more.
std::string short_lines(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += 'l';
    text += std::to_string(i * 7919 % 100000);
    text += '\n';
  }
  return text;
}

uint64_t prefix_of(MemoryFileSystem* fs, unsigned threads) {
  std::unique_ptr<ReadableFile> file;
  EXPECT_TRUE(fs->open_read("a", &file).is_ok());
  return distinct_prefix(file.get(), fs->files["a"].size(), PrefixShape{CHUNK, REACH, threads});
}

// With lines shorter than the reach, the answer is the furthest, wherever the chunk ends
// fall and on any number of threads.
TEST(DistinctPrefix, FindsTheLastLineOfTheRunWithNoDuplicate) {
  const std::string clean = short_lines(600);
  // `clean` with its line that starts at or after `at` given again after it.
  auto repeated_at = [&](size_t at) {
    size_t start = clean.find('\n', at - 1) + 1;
    size_t end = clean.find('\n', start) + 1;
    return clean.substr(0, end) + clean.substr(start);
  };
  // A line that ends at `end`, then the same line again.
  auto twice_ending_at = [&](size_t end) {
    std::string text = clean.substr(0, clean.rfind('\n', end - 12) + 1);
    std::string line = std::string(end - text.size() - 1, 'r') + "\n";
    return text + line + line + "z\n";
  };
  const std::vector<std::string> cases = {
      "",
      "a",
      "a\n",
      "a\nb\n",
      "a\na\n",
      "a\nb\nb",  // the last line has no LF: it differs, but is not known whole
      "a\nb\nb\n",
      std::string(40, '\n'),  // empty lines, each a duplicate of the one before
      clean,
      clean + "last",
      clean + "w\nw",
      repeated_at(5),
      repeated_at(200),
      twice_ending_at(2 * CHUNK),      // the duplicate starts a chunk
      twice_ending_at(2 * CHUNK + 1),  // the duplicate starts one byte in
      twice_ending_at(2 * CHUNK - 1),  // the line before ends at a chunk's next to last byte
      twice_ending_at(5 * CHUNK + 7),
      "A\r\nA\n"s + clean,  // CR is an ordinary byte: the lines differ
      "a\0\na\0\n"s + clean,
  };
  for (const std::string& text : cases) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(escaped(text, 40) + ", " + std::to_string(text.size()) + " bytes, threads " +
                   std::to_string(threads));
      ThreadsAllowedForTest allowed(threads);
      MemoryFileSystem fs;
      fs.files["a"] = text;
      EXPECT_EQ(prefix_of(&fs, threads), furthest_prefix(text));
    }
  }
}

// Where a line crosses a chunk's end by more than the reach, or a read fails, what is
// known ends before it: the answer is still a line start with no duplicate up to it, and
// a file with such a line near its start, or a UTF-16 file, gives 0.
TEST(DistinctPrefix, StopsShortWhereItCannotTell) {
  const std::string clean = short_lines(300);
  const std::string wide = std::string(5 * REACH, 'w') + "\n";
  struct Case {
    const char* label;
    std::string text;
    int64_t failing_read = -1;
  };
  const std::vector<Case> cases = {
      {"a wide line", clean + wide + clean},
      {"a wide line, then a duplicate", clean + wide + "x\nx\n" + clean},
      {"a wide line first", wide + clean},
      {"a failed read past the first chunk", clean + clean, 2},
      {"UTF-16 LE", "\xFF\xFE" + clean},
      {"UTF-16 BE", "\xFE\xFF" + clean},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
      ThreadsAllowedForTest allowed(threads);
      MemoryFileSystem fs;
      fs.fail_positioned_read_at = c.failing_read;
      fs.files["a"] = c.text;
      const uint64_t found = prefix_of(&fs, threads);
      EXPECT_TRUE(line_start(c.text, found)) << found;
      EXPECT_LE(found, furthest_prefix(c.text));
      if (c.text.find('\xFE') != std::string::npos || c.text.find('w') == 0) {
        EXPECT_EQ(found, 0u);
      } else {
        // The first chunk, of lines of at most 8 bytes, is known whatever came after.
        EXPECT_GE(found, CHUNK - 8);
      }
    }
  }
}

}  // namespace

}  // namespace zemra
