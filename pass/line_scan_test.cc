#include "pass/line_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/line_model.h"

namespace zemra {

namespace {

// The input with SCAN_SLACK bytes after it that hold LFs, so that reading them as lines
// would show; the output with room for it all plus the slack.
struct Scan {
  std::string input;
  std::string padded;
  std::string out;
  explicit Scan(std::string bytes)
      : input(std::move(bytes)),
        padded(input + std::string(SCAN_SLACK, '\n')),
        out(input.size() + SCAN_SLACK, '?') {}
  ScanResult run(size_t from, uint64_t max_lines, ScanLast* last) {
    return scan_kept_lines(padded.data() + from, padded.data() + input.size(), max_lines, last,
                           out.data());
  }
};

TEST(ScanKeptLines, MatchesTheModelForEveryLineLength) {
  // Lines of 1 to 40 bytes, each followed by its duplicate and by a near miss in its
  // last content byte, then an unfinished line that must be left alone.
  std::string input;
  uint64_t lines = 0;
  for (size_t length = 0; length < 40; ++length) {
    std::string line(length, 'x');
    for (size_t i = 0; i < length; ++i) line[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    std::string near = line.empty() ? "\x80" : line;
    near.back() = static_cast<char>(near.back() ^ 0x80);
    input += line + "\n" + line + "\n" + near + "\n";
    lines += 3;
  }
  const std::string unfinished = "tail without LF";
  Scan scan(input + unfinished);
  ScanLast last;
  ScanResult result = scan.run(0, UINT64_MAX, &last);
  ModelResult model = model_pass(input, LineEndRule::kBytes, 0);
  EXPECT_EQ(scan.out.substr(0, result.written), model.parts[0]);
  EXPECT_EQ(result.duplicates, model.duplicates);
  EXPECT_EQ(result.lines, lines);
  EXPECT_EQ(result.next, scan.padded.data() + input.size());
}

TEST(ScanKeptLines, StopsAfterMaxLinesAndGoesOnFromThere) {
  Scan scan(
      "a\na\nb\nb\nlong line of more than sixteen bytes\n"
      "long line of more than sixteen bytes\nc\n");
  for (uint64_t first = 0; first <= 7; ++first) {
    SCOPED_TRACE("first call scans " + std::to_string(first) + " lines");
    ScanLast last;
    ScanResult one = scan.run(0, first, &last);
    EXPECT_EQ(one.lines, first);
    std::string written = scan.out.substr(0, one.written);
    ScanResult two =
        scan.run(static_cast<size_t>(one.next - scan.padded.data()), UINT64_MAX, &last);
    written += scan.out.substr(0, two.written);
    EXPECT_EQ(one.lines + two.lines, 7u);
    EXPECT_EQ(one.duplicates + two.duplicates, 3u);
    EXPECT_EQ(written, "a\nb\nlong line of more than sixteen bytes\nc\n");
  }
}

TEST(ScanKeptLines, ComparesTheFirstLineWithTheOneSetBefore) {
  struct Case {
    std::string before;
    std::string input;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\n", "a\nb\n", "b\n"},
      {"a\n", "b\n", "b\n"},
      {"a", "a\n", "a\n"},  // the same bytes without the LF are another line
      {"\n", "\n\n", ""},
      {"sixteen bytes..\n", "sixteen bytes..\n", ""},
      {"sixteen bytes..\n", "sixteen bytes.,\n", "sixteen bytes.,\n"},
      {"seventeen bytes..\n", "seventeen bytes..\n", ""},
      {"seventeen bytes..\n", "seventeen bytes.,\n", "seventeen bytes.,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.before) + " then " + escaped(c.input));
    Scan scan(c.input);
    ScanLast last;
    last.set(c.before);
    ScanResult result = scan.run(0, UINT64_MAX, &last);
    EXPECT_EQ(scan.out.substr(0, result.written), c.written);
  }
}

}  // namespace

}  // namespace zemra
