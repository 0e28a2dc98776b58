// The duplicate-line pass end to end: in place, beside the input with -k, the counters
// and the per-file failures that the run survives.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

// An input and what its pass makes of it.
struct Shape {
  std::string title;
  std::string input;
  std::string output;  // as written under the platform's line ends
  int duplicates;
  bool posix_only = false;
};

std::string long_line(char fill, size_t size, char last) {
  std::string line(size, fill);
  line.back() = last;
  return line + "\n";
}

std::vector<Shape> shapes() {
  const std::string big_a = long_line('x', 10 << 20, 'a');
  const std::string big_b = long_line('x', 10 << 20, 'b');
  std::string big_middle = big_a;
  big_middle[5 << 20] = 'y';
  const std::string big_unended = big_a.substr(0, big_a.size() - 1);
  std::vector<Shape> list = {
      {"RunsShrinkToFirstLine", "A\nA\nB\nB\nA\n", out_text("A\nB\nA\n"), 2},
      {"ThreeEqual", "A\nA\nA\n", out_text("A\n"), 2},
      {"Empty", "", "", 0},
      {"SingleLine", "A\n", out_text("A\n"), 0},
      {"SingleLineWithoutNewline", "A", "A", 0},
      {"LastLineWithoutNewlineStays", "A\nA", out_text("A\nA"), 0},
      {"CaseCounts", "x\nX\nx\n", out_text("x\nX\nx\n"), 0},
      {"TrailingSpaceCounts", "x \nx\nx\n", out_text("x \nx\n"), 1},
      {"EmptyLines", "\n\n\nA\n\n", out_text("\nA\n\n"), 2},
      {"NulBytesCompared", std::string("A\0B\nA\0C\nA\0C\n", 12),
       out_text(std::string("A\0B\nA\0C\n", 8)), 1},
      {"BareCrIsOrdinary", "A\rB\nA\rB\nA\rC\n", out_text("A\rB\nA\rC\n"), 1},
      {"LongLinesComparedWhole", big_a + big_a + big_b + big_b, out_text(big_a + big_b), 2},
      // Lines that differ only in their last byte past the first megabyte.
      {"LongLineBeforeShortOnes", big_a + "A\nA\n" + big_a, out_text(big_a + "A\n" + big_a), 1},
      // Lines streamed from the file, not held: a copy but for one byte in the middle, its
      // duplicate, and the first line again without its newline, last in the file.
      {"LongLinesDifferInTheMiddle", big_a + big_middle + big_middle + big_unended,
       out_text(big_a + big_middle + big_unended), 1},
  };
  if (crlf_line_ends()) {
    // Text mode: CR LF and LF end the same line.
    list.push_back({"CrLfAndLfAreOneLine", "A\r\nA\nA\r\n", "A\r\n", 2});
  } else {
    list.push_back({"CrLfAndLfDiffer", "A\r\nA\nA\r\nA\r\n", "A\r\nA\nA\r\n", 1, true});
    list.push_back({"CtrlZIsOrdinary", "A\x1a\nA\x1a\nB\n", "A\x1a\nB\n", 1, true});
  }
  return list;
}

void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.title;
}

class InPlace : public ::testing::TestWithParam<Shape> {};
TEST_P(InPlace, ReplacesTheInput) {
  const Shape& s = GetParam();
  check_case({.title = s.title,
              .before = {{"f", s.input}},
              .arguments = {"f"},
              .out = summary(1, s.duplicates),
              .after = {{"f", s.output}},
              .posix_only = s.posix_only});
}

class Kept : public ::testing::TestWithParam<Shape> {};
TEST_P(Kept, WritesZemBesideTheInput) {
  const Shape& s = GetParam();
  check_case({.title = s.title,
              .before = {{"f", s.input}},
              .arguments = {"-k", "f"},
              .out = summary(1, s.duplicates),
              .after = {{"f", s.input}, {"f.zem", s.output}},
              .posix_only = s.posix_only});
}

struct ShapeTitle {
  std::string operator()(const ::testing::TestParamInfo<Shape>& info) const {
    return info.param.title;
  }
};
INSTANTIATE_TEST_SUITE_P(Pass, InPlace, ::testing::ValuesIn(shapes()), ShapeTitle());
INSTANTIATE_TEST_SUITE_P(Pass, Kept, ::testing::ValuesIn(shapes()), ShapeTitle());

std::vector<Case> run_cases() {
  return {
      {.title = "ExistingZemOverwritten",
       .before = {{"a", "A\nA\n"}, {"a.zem", "an older and longer result\n"}},
       .arguments = {"-k", "a"},
       .out = summary(1, 1),
       .after = {{"a", "A\nA\n"}, {"a.zem", out_text("A\n")}}},
      // In place the ".zem" name plays no part: what stands there stays.
      {.title = "StaleZemLeftInPlace",
       .before = {{"a", "A\nA\n"}, {"a.zem", "left by a user\n"}},
       .arguments = {"a"},
       .out = summary(1, 1),
       .after = {{"a", out_text("A\n")}, {"a.zem", "left by a user\n"}}},
      // Counters add up over the files; a missing file counts nothing.
      {.title = "CountersOverFiles",
       .before = {{"a", "A\nA\nA\n"}, {"b", "B\nB\nC\nC\n"}, {"empty", ""}},
       .arguments = {"a", "gone", "b", "empty"},
       .out = summary(3, 4),
       .err = "Failed to open file gone\n",
       .after = {{"a", out_text("A\n")}, {"b", out_text("B\nC\n")}, {"empty", ""}}},
      {.title = "OnlyMissingFiles",
       .arguments = {"x", "y"},
       .out = summary(0, 0),
       .err = "Failed to open file y\nFailed to open file x\n"},
      {.title = "MissingFileWithKeep",
       .arguments = {"-k", "gone"},
       .out = summary(0, 0),
       .err = "Failed to open file gone\n"},
      {.title = "DirectoryAsInput",
       .before = {{"a", "A\nA\n"}},
       .arguments = {"a", "d"},
       .out = summary(1, 1),
       .err = "Failed to open file d\n",
       .after = {{"a", out_text("A\n")}, {"d", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/d").c_str(), 0755); }},
      {.title = "DirectoryAsInputWithKeep",
       .arguments = {"-k", "d"},
       .out = summary(0, 0),
       .err = "Failed to open file d\n",
       .after = {{"d", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/d").c_str(), 0755); }},
      // A directory named like the result: the output cannot be created.
      {.title = "ZemIsADirectory",
       .before = {{"a", "A\nA\n"}},
       .arguments = {"-k", "a"},
       .out = summary(0, 0),
       .err = "Failed to create file a.zem\n",
       .after = {{"a", "A\nA\n"}, {"a.zem", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/a.zem").c_str(), 0755); }},
      {.title = "ZemIsADirectoryInPlace",
       .before = {{"a", "A\nA\n"}},
       .arguments = {"a"},
       .out = summary(1, 1),
       .after = {{"a", out_text("A\n")}, {"a.zem", directory_marker()}},
       .setup = [](const std::string& dir) { ::mkdir((dir + "/a.zem").c_str(), 0755); }},
      {.title = "InputInSubdirectory",
       .before = {{"a", "A\nA\n"}},
       .arguments = {"-k", "sub/b"},
       .out = summary(1, 1),
       .after = {{"a", "A\nA\n"},
                 {"sub", directory_marker()},
                 {"sub/b", "B\nB\n"},
                 {"sub/b.zem", out_text("B\n")}},
       .setup =
           [](const std::string& dir) {
             ::mkdir((dir + "/sub").c_str(), 0755);
             write_file(dir + "/sub/b", "B\nB\n");
           }},
  };
}

class Run : public ::testing::TestWithParam<Case> {};
TEST_P(Run, GoesOnAfterFailures) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Pass, Run, ::testing::ValuesIn(run_cases()), CaseTitle());

// An output that cannot be created, in a directory the user may not write: the message,
// status 0, nothing counted, and the run goes on with the next file.
TEST(Pass, UncreatableOutputAsUnprivilegedUser) {
  E2E_REQUIRE_POSIX("needs POSIX users");
  std::optional<User> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root and the user nobody to run as another user";
  struct Mode {
    std::vector<std::string> switches;
    std::string output;
  };
  for (const Mode& mode :
       {Mode{{}, "locked/a.zem"}, Mode{{"-k"}, "locked/a.zem"}, Mode{{"-s2"}, "locked/a.0"}}) {
    SCOPED_TRACE(mode.output + (mode.switches.empty() ? "" : " " + mode.switches[0]));
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    ::mkdir((dir / "locked").c_str(), 0755);  // root's: nobody may read but not write
    write_file(dir / "locked/a", "A\nA\n");
    ::chmod((dir / "locked/a").c_str(), 0666);
    write_file(dir / "b", "B\nB\n");
    ::chown((dir / "b").c_str(), user->uid, user->gid);
    std::vector<std::string> arguments = mode.switches;
    arguments.push_back("b");
    arguments.push_back("locked/a");
    RunResult result = run_zemra(arguments, RunOptions{dir.path(), user, false});
    bool split = !mode.switches.empty() && mode.switches[0] == "-s2";
    EXPECT_EQ(result.out, summary(1, 1) + (split ? "Splitted them into 2 files.\n" : ""));
    EXPECT_EQ(result.err, "Failed to create file " + mode.output + "\n");
    EXPECT_EQ(result.status, 0);
    Files expected = {{"locked", directory_marker()}, {"locked/a", "A\nA\n"}};
    if (mode.switches.empty()) {
      expected["b"] = "B\n";
    } else if (split) {
      expected["b"] = "B\nB\n";
      expected["b.0"] = "B\n";
      expected["b.1"] = "";
    } else {
      expected["b"] = "B\nB\n";
      expected["b.zem"] = "B\n";
    }
    expect_files(dir.path(), expected);
  }
}

}  // namespace
}  // namespace zemra::e2e
