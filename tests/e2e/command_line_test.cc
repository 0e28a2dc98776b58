// The command line end to end: switches, help, unknown switches, order of processing.

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A file with one duplicate, so that any pass over it is seen in its bytes.
const char* const TWICE = "A\nA\nB\n";
const char* const ONCE = "A\nB\n";

std::string unknown(const std::string& argument) {
  return "Unknown switch: " + argument + "\n" + HELP;
}

std::vector<Case> help_cases() {
  const Files untouched = {{"a", TWICE}};
  return {
      {"NoArguments", {}, {}, HELP, "", 0, {}},
      {"KeepAloneShowsHelp", untouched, {"-k"}, HELP, "", 0, untouched},
      {"SplitAloneShowsHelp", untouched, {"-s3"}, HELP, "", 0, untouched},
      {"FileThenHelp", untouched, {"a", "-?"}, HELP, "", 0, untouched},
      {"HelpThenFile", untouched, {"-?", "a"}, HELP, "", 0, untouched},
      {"SlashHelp", untouched, {"/?", "a"}, HELP, "", 0, untouched},
      {"HelpWithTrailingCharacters", untouched, {"a", "-?x"}, HELP, "", 0, untouched},
      // The first of two special switches decides.
      {"HelpBeforeUnknown", untouched, {"-?", "-x"}, HELP, "", 0, untouched},
  };
}

std::vector<Case> unknown_switch_cases() {
  const Files both = {{"a", TWICE}, {"b", TWICE}};
  return {
      {"FileThenUnknown", both, {"a", "-x"}, unknown("-x"), "", 255, both},
      {"UnknownThenFile", both, {"-x", "a"}, unknown("-x"), "", 255, both},
      // Files named before the switch are not touched either, whatever else was asked.
      {"FilesAroundUnknown", both, {"a", "-k", "-x", "b"}, unknown("-x"), "", 255, both},
      {"UnknownAfterSplit", both, {"-s2", "a", "-q"}, unknown("-q"), "", 255, both},
      {"UpperCaseK", both, {"a", "-K"}, unknown("-K"), "", 255, both},
      {"UpperCaseS", both, {"a", "-S3"}, unknown("-S3"), "", 255, both},
      {"LoneDash", both, {"a", "-"}, unknown("-"), "", 255, both},
      {"LoneSlash", both, {"a", "/"}, unknown("/"), "", 255, both},
      {"SlashUnknown", both, {"a", "/x"}, unknown("/x"), "", 255, both},
      {"WholeArgumentNamed", both, {"a", "-xyz"}, unknown("-xyz"), "", 255, both},
      {"UnknownBeforeHelp", both, {"-x", "-?"}, unknown("-x"), "", 255, both},
  };
}

std::vector<Case> switch_cases() {
  return {
      {"SlashKKeepsInput",
       {{"a", TWICE}},
       {"/k", "a"},
       summary(1, 1),
       "",
       0,
       {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      {"KeepWithTrailingCharacters",
       {{"a", TWICE}},
       {"-kxyz", "a"},
       summary(1, 1),
       "",
       0,
       {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      // Switches apply to every file wherever they stand.
      {"KeepAfterFiles",
       {{"a", TWICE}, {"b", TWICE}},
       {"a", "b", "-k"},
       summary(2, 2),
       "",
       0,
       {{"a", TWICE}, {"b", TWICE}, {"a.zem", out_text(ONCE)}, {"b.zem", out_text(ONCE)}}},
      {"SplitWithoutDigitsIsInPlace",
       {{"a", TWICE}},
       {"-s", "a"},
       summary(1, 1),
       "",
       0,
       {{"a", out_text(ONCE)}}},
      {"SplitWithLettersIsInPlace",
       {{"a", TWICE}},
       {"-sx", "a"},
       summary(1, 1),
       "",
       0,
       {{"a", out_text(ONCE)}}},
      {"SplitZeroIsInPlace",
       {{"a", TWICE}},
       {"-s0", "a"},
       summary(1, 1),
       "",
       0,
       {{"a", out_text(ONCE)}}},
      // "-s" then "3": no splitting, and 3 is a file name.
      {"SplitValueIsSeparateFile",
       {{"a", TWICE}, {"3", TWICE}},
       {"-s", "3", "a"},
       summary(2, 2),
       "",
       0,
       {{"a", out_text(ONCE)}, {"3", out_text(ONCE)}}},
      {"SplitValueMissingFile",
       {{"a", TWICE}},
       {"-s", "3", "a"},
       summary(1, 1),
       "Failed to open file 3\n",
       0,
       {{"a", out_text(ONCE)}}},
      {"SplitDigitsThenLetters",
       {{"a", "1\n2\n3\n"}},
       {"-s3x", "a"},
       summary(1, 0) + "Splitted them into 3 files.\n",
       "",
       0,
       {{"a", "1\n2\n3\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n3\n")}}},
      {"SplitLeadingSpaceAndPlus",
       {{"a", "1\n2\n"}},
       {"-s +2", "a"},
       summary(1, 0) + "Splitted them into 2 files.\n",
       "",
       0,
       {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      {"SlashSplit",
       {{"a", "1\n2\n"}},
       {"/s2", "a"},
       summary(1, 0) + "Splitted them into 2 files.\n",
       "",
       0,
       {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      // A later -s replaces an earlier one.
      {"LaterSplitWins",
       {{"a", "1\n2\n"}},
       {"-s5", "a", "-s1"},
       summary(1, 0) + "Splitted them into 1 files.\n",
       "",
       0,
       {{"a", "1\n2\n"}, {"a.0", out_text("1\n2\n")}}},
      {"NegativeSplit",
       {{"a", "1\n1\n2\n"}},
       {"-s-2", "a"},
       summary(1, 1) + "Splitted them into -2 files.\n",
       "",
       0,
       {{"a", "1\n1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", ""}, {"a.2", out_text("2\n")}}},
      {"SplitSaturatesHigh",
       {{"a", "1\n2\n"}},
       {"-s99999999999", "a"},
       summary(1, 0) + "Splitted them into 2147483647 files.\n",
       "",
       0,
       {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
      {"SplitSaturatesLow",
       {{"a", "1\n2\n"}},
       {"-s-99999999999", "a"},
       summary(1, 0) + "Splitted them into -2147483648 files.\n",
       "",
       0,
       {{"a", "1\n2\n"}, {"a.0", out_text("1\n")}, {"a.1", out_text("2\n")}}},
  };
}

std::vector<Case> file_list_cases() {
  return {
      // The messages show the order: last named first.
      {"ReverseOrder",
       {},
       {"a", "b", "c"},
       summary(0, 0),
       "Failed to open file c\nFailed to open file b\nFailed to open file a\n",
       0,
       {}},
      {"ReverseOrderAroundSwitches",
       {},
       {"a", "-k", "b", "-s2", "c"},
       summary(0, 0) + "Splitted them into 2 files.\n",
       "Failed to open file c\nFailed to open file b\nFailed to open file a\n",
       0,
       {}},
      // In place twice: the second pass finds nothing more.
      {"NameTwiceInPlace",
       {{"a", "A\nA\nA\nB\nB\n"}},
       {"a", "a"},
       summary(2, 3),
       "",
       0,
       {{"a", out_text("A\nB\n")}}},
      {"NameTwiceKept",
       {{"a", TWICE}},
       {"-k", "a", "a"},
       summary(2, 2),
       "",
       0,
       {{"a", TWICE}, {"a.zem", out_text(ONCE)}}},
      {"MissingNamedTwice",
       {},
       {"gone", "gone"},
       summary(0, 0),
       "Failed to open file gone\nFailed to open file gone\n",
       0,
       {}},
      // "./name" is a relative path, not a switch.
      {"DotSlashName", {{"a", TWICE}}, {"./a"}, summary(1, 1), "", 0, {{"a", out_text(ONCE)}}},
  };
}

class HelpScreen : public ::testing::TestWithParam<Case> {};
TEST_P(HelpScreen, PrintsHelpAndTouchesNothing) {
  check_case(GetParam());
}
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
  RunResult result = run_zemra({dir / "a", "/k", dir / "b"}, RunOptions{});
  EXPECT_EQ(result.out, summary(2, 2));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  Files expected = {{"a", TWICE}, {"b", TWICE}, {"a.zem", ONCE}, {"b.zem", ONCE}};
  std::string differences = describe_differences(expected, snapshot(dir.path()));
  EXPECT_TRUE(differences.empty()) << differences;
}

TEST(CommandLine, MissingAbsolutePathIsNamedInFull) {
  E2E_REQUIRE_POSIX("\"/\" starts a switch on Windows");
  TempDir dir;
  RunResult result = run_zemra({dir / "gone"}, RunOptions{});
  EXPECT_EQ(result.out, summary(0, 0));
  EXPECT_EQ(result.err, "Failed to open file " + (dir / "gone") + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(snapshot(dir.path()).empty());
}

}  // namespace
}  // namespace e2e
