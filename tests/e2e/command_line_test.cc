// The command line end to end: switches, help, unknown switches, order of processing.

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

// A file with one duplicate, so that any pass over it is seen in its bytes.
const char* const TWICE = "A\nA\nB\n";
// What one pass leaves of TWICE: the second A goes, so a pass counts one file and one duplicate,
// `summary(1, 1)`, and two such files give `summary(2, 2)`. A new case that reuses the pair can
// take its counts from this.
const char* const ONCE = "A\nB\n";

// The whole expected standard output of a refused run: the message line with the argument as it
// was typed, then the complete help text. The cases put it in `.out`, so a message sent to
// standard error would fail them.
std::string unknown(const std::string& argument) {
  return "Unknown switch: " + argument + "\n" + HELP;
}

// Cases that end in the help text. "FileThenHelp" names `a` before the switch and still expects it
// unchanged, so the program must look at the whole command line before it starts on a file.
std::vector<Case> help_cases() {
  // Every file stays as it was.
  auto help = [](std::string title, std::vector<std::string> arguments) {
    // One constant serves as both the state before and the state after; a pass would turn TWICE
    // into ONCE and show up as a difference.
    const Files untouched = {{"a", TWICE}};
    // Designated initializers must follow the order in which `Case` declares its fields, so a
    // field added here or in the tables below has to keep that order to compile.
    return Case{.title = std::move(title),
                .before = untouched,
                .arguments = std::move(arguments),
                .out = HELP,
                .after = untouched};
  };
  // The first case stands outside the lambda because it has neither files nor arguments.
  return {
      {.title = "NoArguments", .out = HELP},
      help("KeepAloneShowsHelp", {"-k"}),
      help("SplitAloneShowsHelp", {"-s3"}),
      help("FileThenHelp", {"a", "-?"}),
      help("HelpThenFile", {"-?", "a"}),
      help("SlashHelp", {"/?", "a"}),
      help("HelpWithTrailingCharacters", {"a", "-?x"}),
      // The first of two special switches decides.
      help("HelpBeforeUnknown", {"-?", "-x"}),
  };
}

// Cases that end in the unknown-switch message. `named` is given apart from `arguments` because
// the refused switch can stand anywhere among them: with {"-s2", "a", "-q"} the message must name
// "-q".
std::vector<Case> unknown_switch_cases() {
  // The switch named in the message, status 255, and every file stays as it was.
  auto refused = [](std::string title, std::vector<std::string> arguments,
                    const std::string& named) {
    // `b` exists in each case, also where the arguments don't name it, so a stray change to either
    // file is caught.
    const Files both = {{"a", TWICE}, {"b", TWICE}};
    return Case{.title = std::move(title),
                .before = both,
                .arguments = std::move(arguments),
                .out = unknown(named),
                .status = 255,
                .after = both};
  };
  // Letters are case-sensitive: "-K" is refused where "-k" is accepted. The last case mirrors
  // "HelpBeforeUnknown" above: with "-x" first, the message wins over the help.
  return {
      refused("FileThenUnknown", {"a", "-x"}, "-x"),
      refused("UnknownThenFile", {"-x", "a"}, "-x"),
      // Files named before the switch are not touched either, whatever else was asked.
      refused("FilesAroundUnknown", {"a", "-k", "-x", "b"}, "-x"),
      refused("UnknownAfterSplit", {"-s2", "a", "-q"}, "-q"),
      refused("UpperCaseK", {"a", "-K"}, "-K"),
      refused("UpperCaseS", {"a", "-S3"}, "-S3"),
      refused("LoneDash", {"a", "-"}, "-"),
      refused("LoneSlash", {"a", "/"}, "/"),
      refused("SlashUnknown", {"a", "/x"}, "/x"),
      refused("WholeArgumentNamed", {"a", "-xyz"}, "-xyz"),
      refused("UnknownBeforeHelp", {"-x", "-?"}, "-x"),
  };
}

// Cases for -k and -s. The number after -s is read up to the first character that doesn't fit:
// "-s3x" gives 3 and "-s +2" gives 2, while "-s", "-sx" and "-s0" all mean no splitting. Values
// beyond 32 bits are clamped, so 99999999999 becomes 2147483647.
std::vector<Case> switch_cases() {
  return {
      {.title = "SlashKKeepsInput",
       .before = {{"a", TWICE}},
       .arguments = {"/k", "a"},
       .out = summary(1, 1),
       .after = {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      {.title = "KeepWithTrailingCharacters",
       .before = {{"a", TWICE}},
       .arguments = {"-kxyz", "a"},
       .out = summary(1, 1),
       .after = {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      // Switches apply to every file wherever they stand.
      {.title = "KeepAfterFiles",
       .before = {{"a", TWICE}, {"b", TWICE}},
       .arguments = {"a", "b", "-k"},
       .out = summary(2, 2),
       .after = {{"a", TWICE}, {"b", TWICE}, {"a.zem", out_text(ONCE)}, {"b.zem", out_text(ONCE)}}},
      {.title = "SplitWithoutDigitsIsInPlace",
       .before = {{"a", TWICE}},
       .arguments = {"-s", "a"},
       .out = summary(1, 1),
       .after = {{"a", out_text(ONCE)}}},
      {.title = "SplitWithLettersIsInPlace",
       .before = {{"a", TWICE}},
       .arguments = {"-sx", "a"},
       .out = summary(1, 1),
       .after = {{"a", out_text(ONCE)}}},
      {.title = "SplitZeroIsInPlace",
       .before = {{"a", TWICE}},
       .arguments = {"-s0", "a"},
       .out = summary(1, 1),
       .after = {{"a", out_text(ONCE)}}},
      // "-s" then "3": no splitting, and 3 is a file name.
      {.title = "SplitValueIsSeparateFile",
       .before = {{"a", TWICE}, {"3", TWICE}},
       .arguments = {"-s", "3", "a"},
       .out = summary(2, 2),
       .after = {{"a", out_text(ONCE)}, {"3", out_text(ONCE)}}},
      {.title = "SplitValueMissingFile",
       .before = {{"a", TWICE}},
       .arguments = {"-s", "3", "a"},
       .out = summary(1, 1),
       .err = "Failed to open file 3\n",
       .after = {{"a", out_text(ONCE)}}},
      {.title = "SplitDigitsThenLetters",
       .before = {{"a", "1\n2\n3\n"}},
       .arguments = {"-s3x", "a"},
       .out = summary(1, 0) + "Splitted them into 3 files.\n",
       .after = {{"a", "1\n2\n3\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n3\n")}}},
      {.title = "SplitLeadingSpaceAndPlus",
       .before = {{"a", "1\n2\n"}},
       .arguments = {"-s +2", "a"},
       .out = summary(1, 0) + "Splitted them into 2 files.\n",
       .after = {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      {.title = "SlashSplit",
       .before = {{"a", "1\n2\n"}},
       .arguments = {"/s2", "a"},
       .out = summary(1, 0) + "Splitted them into 2 files.\n",
       .after = {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      // A later -s replaces an earlier one.
      {.title = "LaterSplitWins",
       .before = {{"a", "1\n2\n"}},
       .arguments = {"-s5", "a", "-s1"},
       .out = summary(1, 0) + "Splitted them into 1 files.\n",
       .after = {{"a", "1\n2\n"}, {"a.0", out_text("1\n2\n")}}},
      {.title = "NegativeSplit",
       .before = {{"a", "1\n1\n2\n"}},
       .arguments = {"-s-2", "a"},
       .out = summary(1, 1) + "Splitted them into -2 files.\n",
       .after =
           {{"a", "1\n1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", ""}, {"a.2", out_text("2\n")}}},
      {.title = "SplitSaturatesHigh",
       .before = {{"a", "1\n2\n"}},
       .arguments = {"-s99999999999", "a"},
       .out = summary(1, 0) + "Splitted them into 2147483647 files.\n",
       .after = {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      {.title = "SplitSaturatesLow",
       .before = {{"a", "1\n2\n"}},
       .arguments = {"-s-99999999999", "a"},
       .out = summary(1, 0) + "Splitted them into -2147483648 files.\n",
       .after = {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
  };
}

// Cases for how named files are walked and counted. A file that can't be opened is reported and
// left out of the count, and the run goes on to the next name.
std::vector<Case> file_list_cases() {
  // Counts add up over passes. "NameTwiceInPlace" drops three of five lines, then none of the two
  // left: `summary(2, 3)`. "NameTwiceKept" reads the unchanged input twice and finds its duplicate
  // each time: `summary(2, 2)`, with a.zem written anew by the second pass.
  return {
      // The messages show the order: last named first.
      {.title = "ReverseOrder",
       .arguments = {"a", "b", "c"},
       .out = summary(0, 0),
       .err = "Failed to open file c\nFailed to open file b\nFailed to open file a\n"},
      {.title = "ReverseOrderAroundSwitches",
       .arguments = {"a", "-k", "b", "-s2", "c"},
       .out = summary(0, 0) + "Splitted them into 2 files.\n",
       .err = "Failed to open file c\nFailed to open file b\nFailed to open file a\n"},
      // In place twice: the second pass finds nothing more.
      {.title = "NameTwiceInPlace",
       .before = {{"a", "A\nA\nA\nB\nB\n"}},
       .arguments = {"a", "a"},
       .out = summary(2, 3),
       .after = {{"a", out_text("A\nB\n")}}},
      {.title = "NameTwiceKept",
       .before = {{"a", TWICE}},
       .arguments = {"-k", "a", "a"},
       .out = summary(2, 2),
       .after = {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      {.title = "MissingNamedTwice",
       .arguments = {"gone", "gone"},
       .out = summary(0, 0),
       .err = "Failed to open file gone\nFailed to open file gone\n"},
      // "./name" is a relative path, not a switch.
      {.title = "DotSlashName",
       .before = {{"a", TWICE}},
       .arguments = {"./a"},
       .out = summary(1, 1),
       .after = {{"a", out_text(ONCE)}}},
  };
}

// Each table has its own fixture class, empty but for the parameter, so that its cases form a
// suite that can be filtered by name.
class HelpScreen : public ::testing::TestWithParam<Case> {};
TEST_P(HelpScreen, PrintsHelpAndTouchesNothing) {
  check_case(GetParam());
}
// gtest takes the test names from `CaseTitle()`; within a suite they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine, HelpScreen, ::testing::ValuesIn(help_cases()), CaseTitle());

class UnknownSwitch : public ::testing::TestWithParam<Case> {};
TEST_P(UnknownSwitch, EndsWithStatus255AndTouchesNothing) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(CommandLine, UnknownSwitch, ::testing::ValuesIn(unknown_switch_cases()),
                         CaseTitle());

class Switches : public ::testing::TestWithParam<Case> {};
TEST_P(Switches, Apply) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(CommandLine, Switches, ::testing::ValuesIn(switch_cases()), CaseTitle());

// The order shows in standard error alone, through the sequence of failure messages; the files
// left behind would look the same either way.
class FileList : public ::testing::TestWithParam<Case> {};
TEST_P(FileList, IsProcessedLastFirst) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(CommandLine, FileList, ::testing::ValuesIn(file_list_cases()),
                         CaseTitle());

// On POSIX "/dir/file" is a path, while "/k" stays a switch beside it.
TEST(CommandLine, AbsolutePathIsAFile) {
  E2E_REQUIRE_POSIX("\"/\" starts a switch on Windows");
  TempDir dir;
  write_file(dir / "a", TWICE);
  write_file(dir / "b", TWICE);
  // Full paths make the working directory irrelevant, so the options stay at their defaults. "/k"
  // stands between the two files and must apply to both.
  RunResult result = run_zemra({dir / "a", "/k", dir / "b"}, RunOptions{});
  EXPECT_EQ(result.out, summary(2, 2));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // ONCE is compared without `out_text` because this test runs on POSIX alone, where lines end in
  // a bare newline.
  Files expected = {{"a", TWICE}, {"b", TWICE}, {"a.zem", ONCE}, {"b.zem", ONCE}};
  expect_files(dir.path(), expected);
}

// The message must carry the path as given, not just its last part.
TEST(CommandLine, MissingAbsolutePathIsNamedInFull) {
  E2E_REQUIRE_POSIX("\"/\" starts a switch on Windows");
  TempDir dir;
  RunResult result = run_zemra({dir / "gone"}, RunOptions{});
  EXPECT_EQ(result.out, summary(0, 0));
  EXPECT_EQ(result.err, "Failed to open file " + (dir / "gone") + "\n");
  // A missing input doesn't fail the run; compare the write errors in the fault tests, which end
  // with status 1.
  EXPECT_EQ(result.status, 0);
  // The directory stays empty: no output may be created for an input that could not be opened.
  EXPECT_TRUE(snapshot(dir.path()).empty());
}

}  // namespace
}  // namespace zemra::e2e
