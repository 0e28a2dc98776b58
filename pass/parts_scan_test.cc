#include "pass/parts_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_seams.h"
#include "tests/escaped.h"

namespace zemra {

namespace {

struct Scanned {
  std::string written;
  ScanResult result;
  std::string last;
};

// Scans `input` from `from` with `scan`, after the line `before`, reading past the end
// only into LFs and writing only into a buffer of the size the contract asks for.
template <typename Scan>
Scanned scan_with(const std::string& input, const std::string& before, Scan scan) {
  std::string padded = input + std::string(SCAN_SLACK, '\n');
  std::string out(input.size() + PARTS_SCAN_SLACK, '?');
  ScanLast last;
  last.set(before);
  ScanResult result = scan(padded.data(), padded.data() + input.size(), &last, out.data());
  Scanned scanned{out.substr(0, result.written), result, std::string(last.data, last.size)};
  // Positions as offsets, so that the two scans' results compare.
  scanned.result.next = reinterpret_cast<const char*>(result.next - padded.data());
  return scanned;
}

// Whatever the lines, wherever the cuts fall and however many parts, the parts give what
// one scan gives; the span is scanned in parts unless no line ends past the first share but
// the last, and then in one.
TEST(ScanInParts, GivesWhatOneScanGives) {
  const std::string short_lines = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += std::to_string(i / 3) + "\n";
    return text;
  }();
  const std::string long_line(200, 'x');
  struct Case {
    const char* what;
    std::string before;
    std::string input;
    bool cut = true;  // a line ends past the first share, before the end
  };
  const std::vector<Case> cases = {
      {"short lines with repeats", "", short_lines},
      {"the line before repeats the first", "0\n", short_lines},
      {"one run of one line across the cuts", "", std::string(400, '\n')},
      {"long lines, the same across the cuts", "",
       long_line + "\n" + long_line + "\n" + long_line + "\n" + long_line + "\n"},
      {"a long line over the middle", "", "a\nb\n" + long_line + "\nc\nc\n"},
      {"no LF after the middle", "", "a\na\n" + long_line, false},
      {"one line, its LF the last byte", "", long_line + "\n", false},
      {"an unfinished line after the cut", "", short_lines + "tail"},
      {"a line of one byte at the cut", "",
       std::string(100, 'y') + "\n\n\n" + std::string(97, 'z') + "\n"},
      {"one line over several shares", "", "a\n" + std::string(600, 'w') + "\nb\nb\n"},
      {"numbered lines of one size", "",
       [] {
         std::string text;
         for (int i = 1000; i < 1200; ++i) text += std::to_string(i) + "\n";
         return text;
       }()},
  };
  BackgroundJob helpers[SCAN_PARTS_MAX - 1];
  for (const Case& c : cases) {
    Scanned one = scan_with(c.input, c.before,
                            [](const char* from, const char* end, ScanLast* last, char* out) {
                              return scan_kept_lines(from, end, UINT64_MAX, last, out);
                            });
    for (size_t helper_count = 1; helper_count < SCAN_PARTS_MAX; ++helper_count) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(helper_count + 1) + " parts");
      const FastPathCounts before = fast_path_counts(FastPath::kPartsScan);
      Scanned parts = scan_with(c.input, c.before,
                                [&](const char* from, const char* end, ScanLast* last, char* out) {
                                  return scan_in_parts(from, end, last, out, helpers, helper_count);
                                });
      const FastPathCounts after = fast_path_counts(FastPath::kPartsScan);
      EXPECT_EQ(after.taken - before.taken, c.cut ? 1u : 0u) << "the scan in parts did not run";
      EXPECT_EQ(after.given_up - before.given_up, c.cut ? 0u : 1u);
      EXPECT_EQ(escaped(parts.written), escaped(one.written));
      EXPECT_EQ(parts.result.next, one.result.next);
      EXPECT_EQ(parts.result.lines, one.result.lines);
      EXPECT_EQ(parts.result.duplicates, one.result.duplicates);
      EXPECT_EQ(escaped(parts.last), escaped(one.last));
    }
  }
}

}  // namespace

}  // namespace zemra
