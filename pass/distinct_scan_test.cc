#include "pass/distinct_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zemra {

namespace {

// The input with SCAN_SLACK bytes after it that hold LFs, so that reading them as lines
// would show.
struct Distinct {
  std::string input;
  std::string padded;
  explicit Distinct(std::string bytes)
      : input(std::move(bytes)), padded(input + std::string(SCAN_SLACK, '\n')) {}
  DistinctRun run(size_t from, uint64_t max_lines, ScanLast* last) const {
    return scan_distinct_lines(padded.data() + from, padded.data() + input.size(), max_lines, last);
  }
  size_t offset(const char* at) const { return static_cast<size_t>(at - padded.data()); }
};

// Distinct lines of every size from 1 to 80 bytes, two of each size in a row that differ
// only in their last byte before the LF (or, for the LF alone, in their size).
std::vector<std::string> lines_of_every_size() {
  std::vector<std::string> lines;
  for (size_t size = 1; size <= 80; ++size) {
    for (char last : {'a', 'b'}) {
      std::string line(size - 1, 'x');
      for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char>('c' + (i * 5 + size) % 20);
      if (!line.empty()) line.back() = last;
      if (line.empty() && last == 'b') continue;
      lines.push_back(line + "\n");
    }
  }
  return lines;
}

// A duplicate after each line in turn: the scan stops just before it, having taken every
// line before it, and the line compared with is the one it repeats.
TEST(ScanDistinctLines, StopsBeforeTheFirstDuplicateWhereverItIs) {
  const std::vector<std::string> lines = lines_of_every_size();
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE("a duplicate of line " + std::to_string(k) + ", of " +
                 std::to_string(lines[k].size()) + " bytes");
    std::string text;
    for (size_t i = 0; i <= k; ++i) text += lines[i];
    const size_t duplicate_at = text.size();
    text += lines[k];
    for (size_t i = k + 1; i < lines.size(); ++i) text += lines[i];
    Distinct scan(text);
    ScanLast last;
    DistinctRun run = scan.run(0, UINT64_MAX, &last);
    EXPECT_TRUE(run.at_duplicate);
    EXPECT_EQ(scan.offset(run.next), duplicate_at);
    EXPECT_EQ(run.lines, k + 1);
    EXPECT_EQ(std::string(last.data, last.size), lines[k]);
  }
}

TEST(ScanDistinctLines, StopsAtTheUnfinishedLineAtMaxLinesAndAtTheLineGiven) {
  const std::string text = "one\ntwo\nthree\nunfinished";
  Distinct scan(text);
  ScanLast last;
  DistinctRun run = scan.run(0, UINT64_MAX, &last);
  EXPECT_FALSE(run.at_duplicate);
  EXPECT_EQ(run.lines, 3u);
  EXPECT_EQ(scan.offset(run.next), text.find("unfinished"));
  EXPECT_EQ(std::string(last.data, last.size), "three\n");

  ScanLast first;
  run = scan.run(0, 2, &first);
  EXPECT_FALSE(run.at_duplicate);
  EXPECT_EQ(run.lines, 2u);
  EXPECT_EQ(scan.offset(run.next), text.find("three"));
  EXPECT_EQ(std::string(first.data, first.size), "two\n");

  // The first line is compared with the one given, which lies elsewhere.
  const std::string elsewhere = "one\n";
  ScanLast given;
  given.set(elsewhere);
  run = scan.run(0, UINT64_MAX, &given);
  EXPECT_TRUE(run.at_duplicate);
  EXPECT_EQ(run.lines, 0u);
  EXPECT_EQ(scan.offset(run.next), 0u);
  EXPECT_EQ(given.data, elsewhere.data()) << "nothing scanned: the line given stays";

  // No line at all: nothing is taken.
  Distinct none("no line end");
  ScanLast nothing;
  run = none.run(0, UINT64_MAX, &nothing);
  EXPECT_FALSE(run.at_duplicate);
  EXPECT_EQ(run.lines, 0u);
  EXPECT_EQ(none.offset(run.next), 0u);
}

// Across 64-byte words: lines of one size, each differing from the one before in one
// byte, which may fall anywhere, and at last one repeated.
TEST(ScanDistinctLines, ComparesLinesOfOneSizeWhole) {
  for (size_t size : {size_t{8}, size_t{16}, size_t{17}, size_t{63}, size_t{64}, size_t{130}}) {
    SCOPED_TRACE(std::to_string(size) + "-byte lines");
    std::string text;
    std::string line(size - 1, 'p');
    for (size_t i = 0; i < 40; ++i) {
      line[(i * 7) % line.size()] ^= 1;
      text += line + "\n";
    }
    const size_t duplicate_at = text.size();
    text += line + "\n" + "after\n";
    Distinct scan(text);
    ScanLast last;
    DistinctRun run = scan.run(0, UINT64_MAX, &last);
    EXPECT_TRUE(run.at_duplicate);
    EXPECT_EQ(run.lines, 40u);
    EXPECT_EQ(scan.offset(run.next), duplicate_at);
  }
}

// What the scan should find, by a plain reading of the lines one after the other.
struct ModelRun {
  size_t next = 0;
  uint64_t lines = 0;
  bool at_duplicate = false;
  std::optional<std::string> last;  // the line compared with after the run
  size_t last_at = 0;               // where it starts in the text, when a line was taken
};

ModelRun model_run(const std::string& text, size_t from, uint64_t max_lines,
                   std::optional<std::string> given) {
  ModelRun run{from, 0, false, std::move(given)};
  while (run.lines < max_lines) {
    const size_t lf = text.find('\n', run.next);
    if (lf == std::string::npos) break;
    std::string line = text.substr(run.next, lf + 1 - run.next);
    if (line == run.last) {
      run.at_duplicate = true;
      break;
    }
    run.last_at = run.next;
    run.last = std::move(line);
    run.next = lf + 1;
    ++run.lines;
  }
  return run;
}

// `count` lines of sizes from `low` (at least 2) to `high` that a fixed sequence picks,
// each distinct from the one before it.
std::string varied_lines(size_t count, size_t low, size_t high, uint32_t seed) {
  std::string text;
  std::string before;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (size_t i = 0; i < count; ++i) {
    std::string line(low + next() % (high - low + 1), '\n');
    for (size_t k = 0; k + 1 < line.size(); ++k) line[k] = static_cast<char>('a' + next() % 26);
    if (line == before) line[0] = line[0] == 'a' ? 'b' : 'a';
    text += line;
    before = line;
  }
  return text;
}

// The lines of `text` up to the one that holds byte `at`, that line again, and one more.
std::string with_duplicate_at(const std::string& text, size_t at) {
  const size_t end = text.find('\n', at) + 1;
  const size_t start = text.rfind('\n', end - 2) + 1;
  return text.substr(0, end) + text.substr(start, end - start) + "after\n";
}

// `count` lines of 7 bytes, numbered.
std::string numbered_lines(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += std::to_string(100000 + i) + "\n";
  return text;
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Inputs that put lines and line ends every way across 64-byte words and the 8 KiB
// stretches the scan takes at a time: no line end in many words or several in each, a
// duplicate whose first copy lies in the stretch before, lines of one size that differ
// only at their end, lines longer than a stretch, bytes with no line end after the last
// line, and lines of one kind after lines of another (long after short, and after lines
// of one size). Each is read from a few starts, with limits on the lines that fall
// anywhere, and given a line before it or not.
TEST(ScanDistinctLines, MatchesAPlainReadingOfTheLines) {
  const std::string log = varied_lines(400, 58, 180, 7);
  const std::string wide(9000, 'w');
  struct Case {
    const char* label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"log lines, distinct, then an unfinished one", log + "tail"},
      {"a duplicate across the end of the first stretch", with_duplicate_at(log, 8100)},
      {"a duplicate just past the first stretch", with_duplicate_at(log, 8192)},
      {"empty and one-byte lines by turns", repeated("\nx\n", 3000) + "x\n"},
      {"short lines of many sizes", varied_lines(3000, 2, 9, 3) + "z\nz\n"},
      {"lines of 16 to 48 bytes", varied_lines(600, 16, 48, 5) + "tail"},
      {"lines of 40 to 90 bytes", varied_lines(600, 40, 90, 6) + "tail"},
      {"short lines, then log lines", varied_lines(1500, 2, 9, 4) + log},
      {"lines of one size, then log lines with a duplicate",
       with_duplicate_at(numbered_lines(3000) + log, 7 * 3000 + 9000)},
      {"one LF after another", "start\n" + std::string(100, '\n')},
      {"lines longer than a stretch, of one size",
       wide + "a\n" + wide + "b\n" + wide + "b\n" + "end\n"},
      {"lines ending at each 4 KiB", std::string(4095, 's') + "\n" + std::string(4095, 't') + "\n" +
                                         std::string(4095, 'u') + "\n" + std::string(4095, 'v') +
                                         "\n" + std::string(4095, 'v') + "\n"},
      {"no line end at all", wide + wide},
  };
  // The line before the first: none, the first line itself, or one of its size that
  // differs from it in its first byte.
  enum class Given { kNone, kFirstLine, kLikeTheFirstLine };
  const std::vector<uint64_t> limits = {0, 1, 2, 3, 37, 63, 64, 65, 150, 1000, 2000, UINT64_MAX};
  for (const Case& c : cases) {
    for (size_t from : {size_t{0}, size_t{1}, size_t{61}}) {
      for (uint64_t max_lines : limits) {
        for (Given given : {Given::kNone, Given::kFirstLine, Given::kLikeTheFirstLine}) {
          SCOPED_TRACE(std::string(c.label) + ", from " + std::to_string(from) + ", at most " +
                       std::to_string(max_lines) + " lines, given " +
                       std::to_string(static_cast<int>(given)));
          std::optional<std::string> before;
          const size_t first_end = c.text.find('\n', from);
          if (given != Given::kNone && first_end != std::string::npos) {
            before = c.text.substr(from, first_end + 1 - from);
            if (given == Given::kLikeTheFirstLine) (*before)[0] ^= 1;
          }
          const ModelRun want = model_run(c.text, from, max_lines, before);
          Distinct scan(c.text);
          ScanLast last;
          if (before) last.set(*before);
          const DistinctRun run = scan.run(from, max_lines, &last);
          EXPECT_EQ(scan.offset(run.next), want.next);
          EXPECT_EQ(run.lines, want.lines);
          EXPECT_EQ(run.at_duplicate, want.at_duplicate);
          if (want.lines != 0) {
            EXPECT_EQ(scan.offset(last.data), want.last_at);
            EXPECT_EQ(std::string(last.data, last.size), *want.last);
          } else if (before) {
            EXPECT_EQ(last.data, before->data()) << "nothing taken: the line given stays";
          }
        }
      }
    }
  }
}

}  // namespace

}  // namespace zemra
