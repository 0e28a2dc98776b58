// Splitting end to end: the shapes of the parts, the summary's second line, parts that
// cannot be created, stale parts and inputs that cannot be read twice.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/line_model.h"

namespace zemra::e2e {
namespace {

// "1\n" .. "n\n": numbered lines, none equal to another.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

// At least `bytes` of lines in runs of three, ending in CR LF, which both line-end rules
// keep as they are.
std::string runs_of_three(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "record " + std::to_string(i / 3) + "\r\n";
  return text;
}

// Files large enough that their parts are made side by side; the runs straddle the part
// starts, and the parts are those of one part after another.
std::vector<Case> large_cases() {
  const std::string large = runs_of_three(13 << 20);
  const std::string smaller = runs_of_three(9 << 20);
  ModelResult three = model_pass(large, LineEndRule::kBytes, 3);
  ModelResult two = model_pass(smaller, LineEndRule::kBytes, 2);
  // Part 1 cannot be created: the duplicates are those of part 0.
  const int lines = static_cast<int>(std::count(smaller.begin(), smaller.end(), '\n'));
  const int kept = static_cast<int>(std::count(two.parts[0].begin(), two.parts[0].end(), '\n'));
  return {
      {.title = "LargeFileInThreeParts",
       .before = {{"f", large}},
       .arguments = {"-s3", "f"},
       .out = summary(1, static_cast<int>(three.duplicates), 3),
       .after = {{"f", large},
                 {"f.0", three.parts[0]},
                 {"f.1", three.parts[1]},
                 {"f.2", three.parts[2]}}},
      {.title = "LargeFileLaterPartIsADirectory",
       .before = {{"f", smaller}},
       .arguments = {"-s2", "f"},
       .out = summary(1, lines / 2 - kept, 2),
       .err = "Failed to create split file 1\n",
       .after = {{"f", smaller}, {"f.0", two.parts[0]}, {"f.1", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/f.1").c_str(), 0755); }},
  };
}

std::vector<Case> shape_cases() {
  const std::string ten = numbered(1, 10);
  const std::string fourteen = numbered(1, 14);
  return {
      {.title = "TenLinesInThree",
       .before = {{"f", ten}},
       .arguments = {"-s3", "f"},
       .out = summary(1, 0, 3),
       .after = {{"f", ten},
                 {"f.0", out_text(numbered(1, 3))},
                 {"f.1", out_text(numbered(4, 7))},
                 {"f.2", out_text(numbered(8, 10))}}},
      {.title = "FourteenLinesInSeven",
       .before = {{"f", fourteen}},
       .arguments = {"-s7", "f"},
       .out = summary(1, 0, 7),
       .after = {{"f", fourteen},
                 {"f.0", out_text(numbered(1, 2))},
                 {"f.1", out_text(numbered(3, 5))},
                 {"f.2", out_text(numbered(6, 8))},
                 {"f.3", out_text(numbered(9, 11))},
                 {"f.4", out_text(numbered(12, 14))}}},
      {.title = "OnePart",
       .before = {{"f", "A\nA\nB\n"}},
       .arguments = {"-s1", "f"},
       .out = summary(1, 1, 1),
       .after = {{"f", "A\nA\nB\n"}, {"f.0", out_text("A\nB\n")}}},
      {.title = "EmptyInput",
       .before = {{"f", ""}},
       .arguments = {"-s3", "f"},
       .out = summary(1, 0, 3),
       .after = {{"f", ""}, {"f.0", ""}}},
      // The line that opens part 1 equals the last line written (in part 0): part 1 stays
      // empty, and B opens part 2.
      {.title = "DuplicateOpensEmptyPart",
       .before = {{"f", "A\nA\nA\nB\n"}},
       .arguments = {"-s4", "f"},
       .out = summary(1, 2, 4),
       .after = {{"f", "A\nA\nA\nB\n"},
                 {"f.0", out_text("A\n")},
                 {"f.1", ""},
                 {"f.2", out_text("B\n")}}},
      {.title = "KeepHasNoEffect",
       .before = {{"f", ten}},
       .arguments = {"-k", "-s3", "f"},
       .out = summary(1, 0, 3),
       .after = {{"f", ten},
                 {"f.0", out_text(numbered(1, 3))},
                 {"f.1", out_text(numbered(4, 7))},
                 {"f.2", out_text(numbered(8, 10))}}},
      {.title = "NegativeOpensAPartPerLine",
       .before = {{"f", "A\nB\nB\nC"}},
       .arguments = {"-s-2", "f"},
       .out = summary(1, 1, -2),
       .after = {{"f", "A\nB\nB\nC"},
                 {"f.0", out_text("A\n")},
                 {"f.1", out_text("B\n")},
                 {"f.2", ""},
                 {"f.3", "C"}}},
      // Fewer lines than N: every line after the first opens a part, and no more.
      {.title = "FewerLinesThanParts",
       .before = {{"f", "A\nB\n"}},
       .arguments = {"-s5", "f"},
       .out = summary(1, 0, 5),
       .after = {{"f", "A\nB\n"}, {"f.0", out_text("A\n")}, {"f.1", out_text("B\n")}}},
      // Parts of an earlier run are overwritten; higher ones the run does not reach stay.
      {.title = "StalePartsOverwritten",
       .before = {{"f", "1\n2\n"},
                  {"f.0", "old part zero, longer than the new one\n"},
                  {"f.1", "old one\n"},
                  {"f.2", "old two\n"}},
       .arguments = {"-s2", "f"},
       .out = summary(1, 0, 2),
       .after = {{"f", "1\n2\n"},
                 {"f.0", out_text("1\n")},
                 {"f.1", out_text("2\n")},
                 {"f.2", "old two\n"}}},
      {.title = "TwoFilesSplit",
       .before = {{"a", "1\n1\n2\n2\n"}, {"b", "3\n4\n"}},
       .arguments = {"a", "b", "-s2"},
       .out = summary(2, 2, 2),
       .after = {{"a", "1\n1\n2\n2\n"},
                 {"a.0", out_text("1\n")},
                 {"a.1", out_text("2\n")},
                 {"b", "3\n4\n"},
                 {"b.0", out_text("3\n")},
                 {"b.1", out_text("4\n")}}},
      // Part 2 cannot be created: parts 0 and 1 stay, the file still counts, and the run
      // goes on with the next file.
      {.title = "LaterPartIsADirectory",
       .before = {{"f", "1\n1\n2\n3\n4\n5\n"}, {"g", "G\nG\n"}},
       .arguments = {"f", "g", "-s3"},
       .out = summary(2, 2, 3),
       .err = "Failed to create split file 2\n",
       .after = {{"f", "1\n1\n2\n3\n4\n5\n"},
                 {"f.0", out_text("1\n")},
                 {"f.1", out_text("2\n3\n4\n")},
                 {"f.2", directory_marker()},
                 {"g", "G\nG\n"},
                 {"g.0", out_text("G\n")},
                 {"g.1", ""}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/f.2").c_str(), 0755); }},
      {.title = "FirstPartIsADirectory",
       .before = {{"f", "1\n2\n"}},
       .arguments = {"-s2", "f"},
       .out = summary(0, 0, 2),
       .err = "Failed to create file f.0\n",
       .after = {{"f", "1\n2\n"}, {"f.0", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/f.0").c_str(), 0755); }},
      {.title = "MissingInput",
       .arguments = {"-s2", "f"},
       .out = summary(0, 0, 2),
       .err = "Failed to open file f\n"},
  };
}

class Split : public ::testing::TestWithParam<Case> {};
TEST_P(Split, WritesParts) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Split, Split, ::testing::ValuesIn(shape_cases()), CaseTitle());
INSTANTIATE_TEST_SUITE_P(Large, Split, ::testing::ValuesIn(large_cases()), CaseTitle());

// A name for which "NAME.9" fits in 255 bytes but "NAME.10" does not: part 10 cannot be
// created, parts 0 to 9 stay.
TEST(Split, PartNameTooLongForTheFileSystem) {
  E2E_REQUIRE_POSIX("relies on a 255-byte name limit");
  TempDir dir;
  long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  if (limit != 255) GTEST_SKIP() << "the file system's name limit is " << limit << ", not 255";
  const std::string name(253, 'n');
  // 12 lines with N=20: every line after the first opens a part; line 11 opens part 10.
  std::string input = numbered(0, 4) + "4\n" + numbered(5, 10);
  write_file(dir / name, input);
  RunResult result = run_zemra({"-s20", name}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, summary(1, 1, 20));
  EXPECT_EQ(result.err, "Failed to create split file 10\n");
  EXPECT_EQ(result.status, 0);
  Files expected = {{name, input}};
  for (int part = 0; part <= 9; ++part) {
    // The duplicate 4 opened part 5 and was dropped, so parts from 6 on hold one line less.
    std::string line = part < 5    ? std::to_string(part) + "\n"
                       : part == 5 ? ""
                                   : std::to_string(part - 1) + "\n";
    expected[name + "." + std::to_string(part)] = line;
  }
  expect_files(dir.path(), expected);
}

// A FIFO cannot be read a second time for the pre-count's rewind: no parts, status 1.
TEST(Split, FifoInputCannotBeRewound) {
  E2E_REQUIRE_POSIX("needs a FIFO");
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0644), 0);
  write_file(dir / "g", "G\nG\n");
  pid_t writer = start_fifo_writer(dir / "f", "A\nA\nB\n");
  RunResult result = run_zemra({"-s2", "f", "g"}, RunOptions{dir.path(), std::nullopt, false});
  stop_writer(writer);
  EXPECT_EQ(result.out, summary(1, 1, 2));
  EXPECT_EQ(result.err, "Failed to read file f: Illegal seek\n");
  EXPECT_EQ(result.status, 1);
  Files expected = {{"f", fifo_marker()}, {"g", "G\nG\n"}, {"g.0", "G\n"}, {"g.1", ""}};
  expect_files(dir.path(), expected);
}

}  // namespace
}  // namespace zemra::e2e
