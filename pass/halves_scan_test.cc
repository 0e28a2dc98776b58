#include "pass/halves_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  std::string out(input.size() + HALVES_SCAN_SLACK, '?');
  ScanLast last;
  last.set(before);
  ScanResult result = scan(padded.data(), padded.data() + input.size(), &last, out.data());
  Scanned scanned{out.substr(0, result.written), result, std::string(last.data, last.size)};
  // Positions as offsets, so that the two scans' results compare.
  scanned.result.next = reinterpret_cast<const char*>(result.next - padded.data());
  return scanned;
}

// Whatever the lines and wherever the cut falls, the halves give what one scan gives.
TEST(ScanInHalves, GivesWhatOneScanGives) {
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
  };
  const std::vector<Case> cases = {
      {"short lines with repeats", "", short_lines},
      {"the line before repeats the first", "0\n", short_lines},
      {"one run of one line across the cut", "", std::string(400, '\n')},
      {"long lines, the same across the cut", "",
       long_line + "\n" + long_line + "\n" + long_line + "\n" + long_line + "\n"},
      {"a long line over the middle", "", "a\nb\n" + long_line + "\nc\nc\n"},
      {"no LF after the middle", "", "a\na\n" + long_line},
      {"an unfinished line after the cut", "", short_lines + "tail"},
      {"a line of one byte at the cut", "",
       std::string(100, 'y') + "\n\n\n" + std::string(97, 'z') + "\n"},
  };
  BackgroundJob helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scanned one = scan_with(c.input, c.before,
                            [](const char* from, const char* end, ScanLast* last, char* out) {
                              return scan_kept_lines(from, end, UINT64_MAX, last, out);
                            });
    Scanned halves = scan_with(c.input, c.before,
                               [&](const char* from, const char* end, ScanLast* last, char* out) {
                                 return scan_in_halves(from, end, last, out, &helper);
                               });
    EXPECT_EQ(escaped(halves.written), escaped(one.written));
    EXPECT_EQ(halves.result.next, one.result.next);
    EXPECT_EQ(halves.result.lines, one.result.lines);
    EXPECT_EQ(halves.result.duplicates, one.result.duplicates);
    EXPECT_EQ(escaped(halves.last), escaped(one.last));
  }
}

}  // namespace

}  // namespace zemra
