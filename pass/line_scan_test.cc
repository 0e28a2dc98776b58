#include "pass/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pass/newline_scan.h"
#include "platform/test_seams.h"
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
  // Bytes a call left in `out` are wiped first, so that none of them passes for another's.
  ScanResult run(size_t from, uint64_t max_lines, ScanLast* last) {
    std::fill(out.begin(), out.end(), '?');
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

// `count` lines: "<tag><number>" padded with `fill` to `size` bytes, the LF included.
std::string numbered_lines(size_t count, size_t size, char tag) {
  std::string lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line = tag + std::to_string(i);
    line.resize(size - 1, '.');
    lines += line + "\n";
  }
  return lines;
}

// `count` lines of `size` bytes, the LF included, no two alike where the size allows: the
// numbers from `first` on in base 26, as letters.
std::string distinct_lines(size_t count, size_t size, size_t first) {
  std::string lines;
  for (size_t n = first; n < first + count; ++n) {
    std::string line(size - 1, 'a');
    for (size_t i = 0, rest = n; i < line.size() && rest != 0; ++i, rest /= 26) {
      line[i] = static_cast<char>('a' + rest % 26);
    }
    lines += line + "\n";
  }
  return lines;
}

// Runs of lines of one size, as numbered lines are, broken by a duplicate, by lines that
// differ from the one before in one byte only (the first, one within, the last before the
// LF, and those on either side of each 16-byte boundary), and by a change of size.
std::string runs_of_one_size(size_t size) {
  std::string run = distinct_lines(12, size, 0);
  std::string line = run.substr(run.size() - size);
  run += line + distinct_lines(12, size, 100);
  line = run.substr(run.size() - size);
  std::vector<size_t> places = {0, (size - 1) / 2, size - 2};
  for (size_t at = 15; at + 1 < size - 1; at += 16) places.insert(places.end(), {at, at + 1});
  for (size_t at : places) {
    line[at] = static_cast<char>(line[at] ^ 0x20);
    run += line;
  }
  return run + distinct_lines(9, size + 1, 200) + distinct_lines(9, size, 300);
}

// `count` lines of `shortest` to `longest` bytes, the LF included, of the first `letters`
// letters, each repeating the one before with a chance of one in three; with
// `near_misses`, one in eight is the one before with one byte changed instead (of its
// size, but another line).
std::string random_lines(size_t count, size_t shortest, size_t longest, uint32_t letters,
                         bool near_misses, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  std::string lines, line;
  for (size_t i = 0; i < count; ++i) {
    if (near_misses && line.size() > 1 && next(8) == 0) {
      line[next(static_cast<uint32_t>(line.size() - 1))] ^= 1;
    } else if (line.empty() || next(3) != 0) {
      line.assign(shortest - 1 + next(static_cast<uint32_t>(longest - shortest + 1)), 'a');
      for (char& c : line) c = static_cast<char>('a' + next(letters));
      line += '\n';
    }
    lines += line;
  }
  return lines;
}

// `count` lines of 1 to `longest` bytes of the letters a to c (so that lines of one size
// often differ in one byte only): the shape of words of many short lines taken at once.
std::string short_lines(size_t count, size_t longest, uint32_t seed) {
  return random_lines(count, 1, longest, 3, false, seed);
}

// `count` lines of `shortest` to `longest` bytes: a log's shape.
std::string log_lines(size_t count, size_t shortest, size_t longest, uint32_t seed) {
  return random_lines(count, shortest, longest, 26, true, seed);
}

// Scans `scan` in two calls, the first of at most `split` lines, and checks what they did
// together against the model of its first `scanned` bytes.
void check_two_calls(Scan* scan, uint64_t split, const ModelResult& model, size_t scanned) {
  ScanLast last;
  const ScanResult one = scan->run(0, split, &last);
  std::string written = scan->out.substr(0, one.written);
  const ScanResult two =
      scan->run(static_cast<size_t>(one.next - scan->padded.data()), UINT64_MAX, &last);
  written += scan->out.substr(0, two.written);
  const uint64_t lines = model.lines.size();
  ASSERT_EQ(one.lines, std::min(split, lines));
  ASSERT_EQ(one.lines + two.lines, lines);
  // Compared whole: escaped() shows only the first bytes of each.
  const std::string& expected = model.parts[0];
  const size_t same = static_cast<size_t>(
      std::mismatch(written.begin(), written.end(), expected.begin(), expected.end()).first -
      written.begin());
  ASSERT_TRUE(written == expected)
      << "the output differs from byte " << same << ": " << escaped(written.substr(same))
      << " against " << escaped(expected.substr(same));
  ASSERT_EQ(one.duplicates + two.duplicates, model.duplicates);
  ASSERT_EQ(two.next, scan->padded.data() + scanned);
}

// Whether the loop takes words of short lines at once here: built by GCC for x86-64, on a
// processor with the instructions of x86-64-v3.
bool takes_short_words() {
#if defined(ZEMRA_NEWLINE_SSE2) && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3") != 0;
#else
  return false;
#endif
}

// Shapes the word-at-a-time loop could get wrong, each scanned whole and in two calls
// split after every line, and behind first lines of 1 to 64 bytes, so that every line
// end falls at every place of a 64-byte word. Where the processor can, the shapes of many
// short lines are taken by the word.
TEST(ScanKeptLines, TableOfWordShapesMatchesTheModel) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string input;
    bool short_words = false;  // every 64 bytes hold at least 8 lines of at most 16 bytes
  };
  const std::string sixteen = "fifteen bytes..\n";
  std::vector<Case> cases = {
      {"short lines and their duplicates across words",
       "a\na\nbb\nbb\nbb\nccc\nccc\n" + numbered_lines(20, 4, 'x') + "d\nd\nd\n"},
      {"the last line but for its last byte", "abc\nabd\nabd\nab\nabc\nabc\n" + sixteen +
                                                  "fifteen bytes.,\nfifteen bytes.,\n" +
                                                  "sixteen bytes..\nsixteen bytes.,\n"},
      {"a line that is the one before without its LF or with one more byte",
       "ab\nab\nabc\nab\n\n\n" + sixteen + sixteen.substr(0, 15) + "\n"},
      {"NULs", "\0\n\0\n\0\0\n\0\n"s + std::string(15, '\0') + "\n" + std::string(15, '\0') + "\n" +
                   std::string(16, '\0') + "\n" + std::string(16, '\0') + "\na\0b\na\0c\n"s},
      {"a last line without LF", "one\none\ntwo\ntwo"},
      {"no duplicate for several words, then short ones",
       numbered_lines(40, 7, 'q') + "z\nz\ny\ny\ny\n" + numbered_lines(3, 9, 'r') + "z\nz\n"},
      {"no duplicate for several words, then long ones",
       numbered_lines(30, 5, 'q') + numbered_lines(2, 40, 'L') + numbered_lines(1, 40, 'L') +
           numbered_lines(1, 40, 'L') + "z\n"},
      {"lines longer than a word", numbered_lines(1, 150, 'w') + numbered_lines(1, 150, 'w') +
                                       "s\ns\n" + numbered_lines(1, 200, 'v') +
                                       numbered_lines(1, 17, 'v') + numbered_lines(1, 17, 'v')},
      {"empty lines", std::string(70, '\n') + "e\n" + std::string(3, '\n')},
      {"many lines of 1 to 4 bytes, a third repeating", short_lines(150, 4, 1), true},
      {"many lines of 1 to 16 bytes, a third repeating", short_lines(120, 16, 2)},
      {"many empty lines and lines of 2 bytes", short_lines(150, 2, 3), true},
      {"two and three short lines repeating in turn, among longer ones",
       [] {
         std::string turns;
         for (int i = 0; i < 12; ++i) turns += "a\nb\n";
         for (int i = 0; i < 8; ++i) turns += "a\nb\nc\n" + std::string(i % 3 + 3, 'd') + "\n";
         return turns;
       }()},
      {"many short lines with one of 17 bytes among them",
       short_lines(40, 4, 4) + numbered_lines(1, 17, 's') + short_lines(60, 4, 5)},
  };
  // The sizes where the compare of a line changes its way: one 16-byte piece, two, four,
  // 64 bytes at a time.
  for (size_t size : {2, 3, 9, 17, 32, 33, 63, 64, 65, 110, 129, 200}) {
    cases.push_back(
        {"runs of lines of " + std::to_string(size) + " bytes", runs_of_one_size(size), size <= 3});
  }
  for (const Case& c : cases) {
    const FastPathCounts before = fast_path_counts(FastPath::kShortLines);
    for (size_t first = 1; first <= 64; ++first) {
      SCOPED_TRACE(c.name + ", behind a first line of " + std::to_string(first) + " bytes");
      const std::string input = std::string(first - 1, '#') + "\n" + c.input;
      const size_t scanned = input.rfind('\n') + 1;  // an unfinished last line is left
      const ModelResult model = model_pass(input.substr(0, scanned), LineEndRule::kBytes, 0);
      const uint64_t lines = model.lines.size();
      Scan scan(input);
      for (uint64_t split = 0; split <= lines; ++split) {
        SCOPED_TRACE("split after " + std::to_string(split));
        ASSERT_NO_FATAL_FAILURE(check_two_calls(&scan, split, model, scanned));
      }
    }
    if (c.short_words && takes_short_words()) {
      EXPECT_GT(fast_path_counts(FastPath::kShortLines).taken, before.taken)
          << c.name << ": no word of short lines was taken at once";
    }
  }
}

// Inputs of lines longer than 16 bytes, taken in stretches by their listed line ends,
// scanned whole and in two calls split after every `step`-th line (each split moves
// where the stretches of the second call begin, and cuts one by its limit of lines).
TEST(ScanKeptLines, TableOfListedStretchesMatchesTheModel) {
  struct Case {
    std::string name;
    std::string input;
    size_t step;
  };
  const std::string stretch_long = numbered_lines(1, 9000, 'L');
  const std::vector<Case> cases = {
      {"log lines of 77 to 154 bytes", log_lines(400, 77, 154, 1), 1},
      {"log lines of 17 to 40 bytes", log_lines(900, 17, 40, 2), 3},
      {"lines of 17 to 300 bytes", log_lines(250, 17, 300, 3), 1},
      {"a line longer than a stretch, repeated, among log lines",
       log_lines(60, 77, 154, 4) + stretch_long + stretch_long + log_lines(120, 77, 154, 5) +
           stretch_long + "s\ns\n" + log_lines(60, 77, 154, 6),
       1},
      {"log lines, short lines, then log lines again",
       log_lines(200, 77, 154, 7) + short_lines(9000, 4, 8) + log_lines(900, 60, 154, 9), 11},
      {"log lines, numbered lines of one size, then log lines again",
       log_lines(200, 77, 154, 10) + numbered_lines(400, 40, 'n') + log_lines(900, 77, 154, 11),
       11},
  };
  for (const Case& c : cases) {
    const FastPathCounts before = fast_path_counts(FastPath::kListedLines);
    const ModelResult model = model_pass(c.input, LineEndRule::kBytes, 0);
    const uint64_t lines = model.lines.size();
    Scan scan(c.input);
    for (uint64_t split = 0; split <= lines + c.step; split += c.step) {
      SCOPED_TRACE(c.name + ", split after " + std::to_string(split));
      ASSERT_NO_FATAL_FAILURE(check_two_calls(&scan, split, model, c.input.size()));
    }
    EXPECT_GT(fast_path_counts(FastPath::kListedLines).taken, before.taken)
        << c.name << ": no stretch was taken from its listed line ends";
  }
}

// The text-mode loop against the model: lines ending in LF and in CR LF, equal whichever
// their line ends, around the 14 to 16 bytes where a line stops being stored as one
// piece and around the 16-byte pieces longer ones are copied and compared by; scanned in
// blocks of every room from the longest line's up, and in two calls split after every
// line.
TEST(ScanKeptCrlfLines, MatchesTheModelInBlocksOfEveryRoom) {
  using namespace std::string_literals;
  std::string sizes;
  std::vector<size_t> contents = {31, 32, 33, 47, 48, 49, 63, 64, 65, 66, 80, 129};
  for (size_t content = 0; content < 20; ++content) contents.push_back(content);
  for (size_t content : contents) {
    std::string line(content, static_cast<char>('a' + content % 26));
    // The same line but for its last byte, then but for its first.
    std::string last_differs = line, first_differs = line;
    if (content != 0) last_differs.back() ^= 1, first_differs.front() ^= 1;
    sizes += line + "\n" + line + "\r\n" + line + "\n" + line + "x\r\n" + last_differs + "\n" +
             first_differs + "\n";
  }
  const std::vector<std::string> cases = {
      "a\r\na\nb\nb\r\nb\nc\r\n",
      "\n\r\n\n\r\r\n\r\n\r\r\n",
      "a\r\r\na\r\na\r\r\n",
      "\0\n\0\r\n\0\0\n"s,
      sizes,
      distinct_lines(30, 7, 0) + "last\r\nlast\nlast",
  };
  for (const std::string& input : cases) {
    const size_t scanned = input.rfind('\n') + 1;  // an unfinished last line is left
    const ModelResult model = model_pass(input.substr(0, scanned), LineEndRule::kCrLf, 0);
    const uint64_t lines = model.lines.size();
    std::string kept_as_read;
    for (uint64_t i = 0, start = 0, dropped = 0; i < lines; start = model.lines[i++].end) {
      if (model.lines[i].dropped_upto == dropped) {
        kept_as_read += input.substr(start, model.lines[i].end - start);
      }
      dropped = model.lines[i].dropped_upto;
    }
    Scan scan(input);
    size_t longest = 0;
    for (size_t start = 0, end; (end = input.find('\n', start)) != std::string::npos;
         start = end + 1) {
      longest = std::max(longest, end - start);
    }
    for (size_t room = std::max<size_t>(longest + 2, 22); room <= longest + 44; ++room) {
      for (uint64_t split : {uint64_t{0}, uint64_t{1}, uint64_t{5}, lines}) {
        SCOPED_TRACE(escaped(input.substr(0, 24)) + ": room " + std::to_string(room) +
                     ", split after " + std::to_string(split));
        ScanLast last;
        const char* at = scan.padded.data();
        std::string written;
        bool rewrote = false;
        uint64_t taken = 0;
        for (;;) {
          uint64_t max = taken < split ? split - taken : UINT64_MAX;
          CrlfScanResult r = scan_kept_crlf_lines(at, scan.padded.data() + input.size(), max, &last,
                                                  scan.out.data(), room);
          ASSERT_LE(r.scan.written, room);
          written += scan.out.substr(0, r.scan.written);
          rewrote |= r.rewrote;
          taken += r.scan.lines;
          at = r.scan.next;
          if (!r.full && r.scan.lines != max) break;
          ASSERT_TRUE(r.scan.lines != 0 || !r.full) << "no progress";
        }
        EXPECT_EQ(taken, lines);
        EXPECT_EQ(at, scan.padded.data() + scanned);
        EXPECT_EQ(difference(written, model.parts[0]), "");
        EXPECT_EQ(rewrote, kept_as_read != model.parts[0]);
      }
    }
  }
}

}  // namespace

}  // namespace zemra
