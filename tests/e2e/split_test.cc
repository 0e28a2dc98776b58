// Splitting end to end: the shapes of the parts, the summary's second line, parts that
// cannot be created, stale parts and inputs that cannot be read twice.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// "1\n" .. "n\n": numbered lines, none equal to another.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

std::vector<Case> shape_cases() {
  const std::string ten = numbered(1, 10);
  const std::string fourteen = numbered(1, 14);
  return {
      {"TenLinesInThree",
       {{"f", ten}},
       {"-s3", "f"},
       summary(1, 0, 3),
       "",
       0,
       {{"f", ten},
        {"f.0", out_text(numbered(1, 3))},
        {"f.1", out_text(numbered(4, 7))},
        {"f.2", out_text(numbered(8, 10))}}},
      {"FourteenLinesInSeven",
       {{"f", fourteen}},
       {"-s7", "f"},
       summary(1, 0, 7),
       "",
       0,
       {{"f", fourteen},
        {"f.0", out_text(numbered(1, 2))},
        {"f.1", out_text(numbered(3, 5))},
        {"f.2", out_text(numbered(6, 8))},
        {"f.3", out_text(numbered(9, 11))},
        {"f.4", out_text(numbered(12, 14))}}},
      {"OnePart",
       {{"f", "A\nA\nB\n"}},
       {"-s1", "f"},
       summary(1, 1, 1),
       "",
       0,
       {{"f", "A\nA\nB\n"}, {"f.0", out_text("A\nB\n")}}},
      {"EmptyInput", {{"f", ""}}, {"-s3", "f"}, summary(1, 0, 3), "", 0, {{"f", ""}, {"f.0", ""}}},
      // The line that opens part 1 equals the last line written (in part 0): part 1 stays
      // empty, and B opens part 2.
      {"DuplicateOpensEmptyPart",
       {{"f", "A\nA\nA\nB\n"}},
       {"-s4", "f"},
       summary(1, 2, 4),
       "",
       0,
       {{"f", "A\nA\nA\nB\n"}, {"f.0", out_text("A\n")}, {"f.1", ""}, {"f.2", out_text("B\n")}}},
      {"KeepHasNoEffect",
       {{"f", ten}},
       {"-k", "-s3", "f"},
       summary(1, 0, 3),
       "",
       0,
       {{"f", ten},
        {"f.0", out_text(numbered(1, 3))},
        {"f.1", out_text(numbered(4, 7))},
        {"f.2", out_text(numbered(8, 10))}}},
      {"NegativeOpensAPartPerLine",
       {{"f", "A\nB\nB\nC"}},
       {"-s-2", "f"},
       summary(1, 1, -2),
       "",
       0,
       {{"f", "A\nB\nB\nC"},
        {"f.0", out_text("A\n")},
        {"f.1", out_text("B\n")},
        {"f.2", ""},
        {"f.3", "C"}}},
      // Fewer lines than N: every line after the first opens a part, and no more.
      {"FewerLinesThanParts",
       {{"f", "A\nB\n"}},
       {"-s5", "f"},
       summary(1, 0, 5),
       "",
       0,
       {{"f", "A\nB\n"}, {"f.0", out_text("A\n")}, {"f.1", out_text("B\n")}}},
      // Parts of an earlier run are overwritten; higher ones the run does not reach stay.
      {"StalePartsOverwritten",
       {{"f", "1\n2\n"},
        {"f.0", "old part zero, longer than the new one\n"},
        {"f.1", "old one\n"},
        {"f.2", "old two\n"}},
       {"-s2", "f"},
       summary(1, 0, 2),
       "",
       0,
       {{"f", "1\n2\n"}, {"f.0", out_text("1\n")}, {"f.1", out_text("2\n")}, {"f.2", "old two\n"}}},
      {"TwoFilesSplit",
       {{"a", "1\n1\n2\n2\n"}, {"b", "3\n4\n"}},
       {"a", "b", "-s2"},
       summary(2, 2, 2),
       "",
       0,
       {{"a", "1\n1\n2\n2\n"},
        {"a.0", out_text("1\n")},
        {"a.1", out_text("2\n")},
        {"b", "3\n4\n"},
        {"b.0", out_text("3\n")},
        {"b.1", out_text("4\n")}}},
      // Part 2 cannot be created: parts 0 and 1 stay, the file still counts, and the run
      // goes on with the next file.
      {"LaterPartIsADirectory",
       {{"f", "1\n1\n2\n3\n4\n5\n"}, {"g", "G\nG\n"}},
       {"f", "g", "-s3"},
       summary(2, 2, 3),
       "Failed to create split file 2\n",
       0,
       {{"f", "1\n1\n2\n3\n4\n5\n"},
        {"f.0", out_text("1\n")},
        {"f.1", out_text("2\n3\n4\n")},
        {"f.2", directory_marker()},
        {"g", "G\nG\n"},
        {"g.0", out_text("G\n")},
        {"g.1", ""}},
       [](const std::string& dir) { ::mkdir((dir + "/f.2").c_str(), 0755); }},
      {"FirstPartIsADirectory",
       {{"f", "1\n2\n"}},
       {"-s2", "f"},
       summary(0, 0, 2),
       "Failed to create file f.0\n",
       0,
       {{"f", "1\n2\n"}, {"f.0", directory_marker()}},
       [](const std::string& dir) { ::mkdir((dir + "/f.0").c_str(), 0755); }},
      {"MissingInput", {}, {"-s2", "f"}, summary(0, 0, 2), "Failed to open file f\n", 0, {}},
  };
}

class Split : public ::testing::TestWithParam<Case> {};
TEST_P(Split, WritesParts) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Split, Split, ::testing::ValuesIn(shape_cases()), CaseTitle());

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
  std::string differences = describe_differences(expected, snapshot(dir.path()));
  EXPECT_TRUE(differences.empty()) << differences;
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
  std::string differences = describe_differences(expected, snapshot(dir.path()));
  EXPECT_TRUE(differences.empty()) << differences;
}

}  // namespace
}  // namespace e2e
