#include "pass/parts_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pass/output.h"
#include "pass/read_block.h"
#include "platform/test_seams.h"
#include "tests/escaped.h"
#include "tests/pass_test_support.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

// An output file that takes every write and keeps nothing.
class DroppedFile : public WritableFile {
 public:
  Status append(std::string_view) override { return Status::ok(); }
  Status read_at(uint64_t, char*, size_t, size_t* got) override {
    *got = 0;
    return Status::ok();
  }
  Status sync() override { return Status::ok(); }
  Status sync_directory() override { return Status::ok(); }
  Status close() override { return Status::ok(); }
  CommitStatus commit() override { return CommitStatus{}; }
};

// Owns its strings because scan_with's buffers end with the call; result.next then holds an offset
// and must not be dereferenced.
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

// Whatever the lines, wherever the cuts fall and however many parts, on helpers' threads or
// in halves with the output's writer, the parts give what one scan gives; the span is
// scanned in parts unless no line ends past the first share but the last, and then in one.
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
  for (const Case& c : cases) {
    Scanned one = scan_with(c.input, c.before,
                            [](const char* from, const char* end, ScanLast* last, char* out) {
                              return scan_kept_lines(from, end, UINT64_MAX, last, out);
                            });
    // Scans in parts with `scan` and checks the result against the one scan's.
    auto expect_one_scans = [&](auto scan) {
      const FastPathCounts before = fast_path_counts(FastPath::kPartsScan);
      Scanned parts = scan_with(c.input, c.before, scan);
      const FastPathCounts after = fast_path_counts(FastPath::kPartsScan);
      EXPECT_EQ(after.taken - before.taken, c.cut ? 1u : 0u) << "the scan in parts did not run";
      EXPECT_EQ(after.given_up - before.given_up, c.cut ? 0u : 1u);
      EXPECT_EQ(difference(parts.written, one.written), "");
      EXPECT_EQ(parts.result.next, one.result.next);
      EXPECT_EQ(parts.result.lines, one.result.lines);
      EXPECT_EQ(parts.result.duplicates, one.result.duplicates);
      EXPECT_EQ(difference(parts.last, one.last), "");
    };
    {
      // Each keeps the thread it had until it ends.
      BackgroundJob helpers[SCAN_PARTS_MAX - 1];
      for (size_t helper_count = 1; helper_count < SCAN_PARTS_MAX; ++helper_count) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(helper_count + 1) + " parts");
        expect_one_scans([&](const char* from, const char* end, ScanLast* last, char* out) {
          return scan_in_parts(from, end, last, out, helpers, helper_count);
        });
      }
    }
    // In halves, the second on the output writer's thread (the helpers' threads are free
    // again), or on this one where the writer has none.
    for (unsigned threads : {2u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + ", in halves, " + std::to_string(threads) + " threads");
      ThreadsAllowedForTest allowed(threads);
      Output writer;
      ASSERT_TRUE(writer.start(std::make_unique<DroppedFile>(), "out"));
      expect_one_scans([&](const char* from, const char* end, ScanLast* last, char* out) {
        return scan_in_halves(from, end, last, out, &writer);
      });
      writer.discard();
    }
  }
}

// Lines of 1 to 3 letters, about three in ten repeating the line before: `size` bytes or a
// few more.
std::string short_repeating_lines(size_t size) {
  std::mt19937 rng(26);
  std::string text;
  std::string line;
  while (text.size() < size) {
    if (line.empty() || rng() % 10 >= 3) {
      line.assign(1 + rng() % 3, 'a');
      for (char& letter : line) letter = static_cast<char>('a' + rng() % 26);
      line += '\n';
    }
    text += line;
  }
  return text;
}

// `text` with every line that repeats the one before it dropped: the pass's rule, kept
// light for an input of millions of lines.
std::string without_repeats(std::string_view text) {
  std::string kept;
  std::string_view last;
  bool first = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, end);
    if (first || line != last) kept += line;
    first = false;
    last = line;
    text.remove_prefix(end);
  }
  return kept;
}

// A pass over short lines past its small blocks scans its spans in parts on every count of
// threads that has parts (in halves with the output's writer on two) and gives what the
// rule gives, in place and with -k.
TEST(ScanInParts, APassOverShortLinesGivesTheRulesResult) {
  const std::string input = short_repeating_lines(5 * READ_BLOCK_SIZE);
  const std::string kept = without_repeats(input);
  ASSERT_GT(kept.size(), 2 * Output::WRITE_BLOCK_SIZE) << "the writer never has a thread";
  for (unsigned threads : {2u, 4u, 6u}) {
    for (bool keep_input : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + (keep_input ? "-k" : "in place"));
      ThreadsAllowedForTest allowed(threads);
      MemoryFileSystem fs;
      fs.files["a"] = input;
      const FastPathCounts before = fast_path_counts(FastPath::kPartsScan);
      PassResult report = run_pass(&fs, PassMode{keep_input, 0});
      EXPECT_GT(fast_path_counts(FastPath::kPartsScan).taken, before.taken);
      EXPECT_EQ(report.message, "");
      EXPECT_EQ(report.duplicates,
                static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n') -
                                      std::count(kept.begin(), kept.end(), '\n')));
      const std::map<std::string, std::string> expected =
          keep_input ? std::map<std::string, std::string>{{"a", input}, {"a.zem", kept}}
                     : std::map<std::string, std::string>{{"a", kept}};
      EXPECT_TRUE(fs.files == expected) << "the files differ from the rule's";
    }
  }
}

// On two threads, a write that fails while the writer scans halves between its writes
// fails the pass: nothing is placed and the input stays as it was.
TEST(ScanInParts, AWriteFailingBesideTheHalvesFailsThePass) {
  const std::string input = short_repeating_lines(8 * READ_BLOCK_SIZE);
  const int64_t small_writes = 2 * Output::WRITE_BLOCK_SIZE / Output::FIRST_BLOCK_SIZE;
  for (int64_t failing : {small_writes, small_writes + 2}) {
    SCOPED_TRACE("write " + std::to_string(failing) + " fails");
    ThreadsAllowedForTest allowed(2);
    MemoryFileSystem fs;
    fs.fail_write_at = failing;
    fs.files["a"] = input;
    PassResult report = run_pass(&fs, PassMode{true, 0});
    EXPECT_EQ(report.message, "Failed to write file a.zem: No space left on device\n");
    EXPECT_TRUE(report.io_error);
    EXPECT_GT(fs.writes, failing) << "the failing write was never made";
    EXPECT_TRUE(fs.files == (std::map<std::string, std::string>{{"a", input}}))
        << "an output was placed, or the input changed";
  }
}

}  // namespace

}  // namespace zemra
