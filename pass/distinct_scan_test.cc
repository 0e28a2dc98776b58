#include "pass/distinct_scan.h"

#include <gtest/gtest.h>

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

}  // namespace

}  // namespace zemra
