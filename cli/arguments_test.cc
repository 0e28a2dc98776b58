/*
 * Checks parse_arguments and parse_split_value against tables of inputs and expected results. Each
 * row of the first table goes through run_state_init and parse_arguments on one shared RunState,
 * and then the verdict and the fields of the state are compared. The loop dirties the state after
 * each row, so the same table also tests that initialising resets it. The second table needs no
 * state: it calls parse_split_value directly with the text that would follow "-s".
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/run_state.h"

namespace zemra {

namespace {

// The expected fields describe the state at the point where parsing stopped, not only after a full
// read: {"a", "-?"} still expects the file "a", while {"-?", "a"} expects none.
struct ArgumentsCase {
  std::vector<std::string> arguments;
  bool slash_paths;
  ArgumentsVerdict verdict;
  std::string unknown_switch;
  std::vector<std::string> files;  // in list order: last named first
  bool keep_input;
  // 0 stands both for no -s at all and for an -s without digits, so -s3 followed by a bare -s
  // expects 0.
  int32_t split_parts;
};

// The brackets keep argument boundaries visible in a failure: {"-s", "3"} gives "[-s][3]" but
// {"-s3"} gives "[-s3]", and one empty argument gives "[]".
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

TEST(ParseArguments, Table) {
  constexpr auto RUN = ArgumentsVerdict::kRun;
  constexpr auto HELP = ArgumentsVerdict::kHelp;
  constexpr auto UNKNOWN = ArgumentsVerdict::kUnknownSwitch;
  // Only the character after the "-" or "/" picks the switch, and its case counts: "-kxyz" acts as
  // -k, while "-K" and "--k" are unknown.
  const std::vector<ArgumentsCase> cases = {
      {{}, true, RUN, "", {}, false, 0},
      {{"-k"}, true, RUN, "", {}, true, 0},
      {{"-s3"}, true, RUN, "", {}, false, 3},
      {{"a", "-?"}, true, HELP, "", {"a"}, false, 0},
      {{"-?", "a"}, true, HELP, "", {}, false, 0},
      {{"/?"}, true, HELP, "", {}, false, 0},
      {{"-?x"}, true, HELP, "", {}, false, 0},
      {{"a", "-x"}, true, UNKNOWN, "-x", {"a"}, false, 0},
      {{"-x", "a"}, true, UNKNOWN, "-x", {}, false, 0},
      {{"/k", "a"}, true, RUN, "", {"a"}, true, 0},
      {{"-kxyz", "a"}, true, RUN, "", {"a"}, true, 0},
      {{"-K"}, true, UNKNOWN, "-K", {}, false, 0},
      {{"-S3"}, true, UNKNOWN, "-S3", {}, false, 0},
      {{"-"}, true, UNKNOWN, "-", {}, false, 0},
      {{"/"}, true, UNKNOWN, "/", {}, false, 0},
      {{"--k"}, true, UNKNOWN, "--k", {}, false, 0},
      {{"a", "-s"}, true, RUN, "", {"a"}, false, 0},
      {{"a", "-sx"}, true, RUN, "", {"a"}, false, 0},
      {{"a", "-s3x"}, true, RUN, "", {"a"}, false, 3},
      {{"-s", "3"}, true, RUN, "", {"3"}, false, 0},
      {{"a", "-s-2"}, true, RUN, "", {"a"}, false, -2},
      {{"a", "-s  +7"}, true, RUN, "", {"a"}, false, 7},
      {{"a", "/s3"}, true, RUN, "", {"a"}, false, 3},
      {{"-s3", "a", "-s5"}, true, RUN, "", {"a"}, false, 5},
      {{"-s3", "a", "-s"}, true, RUN, "", {"a"}, false, 0},
      {{"a", "-s99999999999"}, true, RUN, "", {"a"}, false, INT32_MAX},
      {{"a", "-s-99999999999"}, true, RUN, "", {"a"}, false, INT32_MIN},
      // "/" followed by a further "/" is an absolute path where paths are written so.
      {{"/tmp/x"}, true, RUN, "", {"/tmp/x"}, false, 0},
      {{"/tmp/x", "/k"}, true, RUN, "", {"/tmp/x"}, true, 0},
      {{"/tmp/x"}, false, UNKNOWN, "/tmp/x", {}, false, 0},
      {{"/k", "a"}, false, RUN, "", {"a"}, true, 0},
      {{"a", "b", "c"}, true, RUN, "", {"c", "b", "a"}, false, 0},
      {{"a", "a"}, true, RUN, "", {"a", "a"}, false, 0},
      {{"a", "-k", "b"}, true, RUN, "", {"b", "a"}, true, 0},
      {{""}, true, RUN, "", {""}, false, 0},  // an empty argument is no switch
      {{"a b", "x-y"}, true, RUN, "", {"x-y", "a b"}, false, 0},
  };
  // One record for every row, as the row before left it and a run after it would have:
  // each row starts from run_state_init, which must leave nothing of the row before.
  RunState state;
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(joined(c.arguments) + (c.slash_paths ? " with slash paths" : ""));
    run_state_init(&state);
    ParsedArguments parsed = parse_arguments(c.arguments, c.slash_paths, &state);
    EXPECT_EQ(parsed.verdict, c.verdict);
    EXPECT_EQ(parsed.unknown_switch, c.unknown_switch);
    std::vector<std::string> files;
    for (const FileEntry& entry : state.files) files.push_back(entry.name);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(state.has_files, !c.files.empty());
    EXPECT_EQ(state.keep_input, c.keep_input);
    EXPECT_EQ(state.split_parts, c.split_parts);
    // Parsing must leave the counters and the exit status at zero, even in rows whose verdict is
    // kUnknownSwitch.
    EXPECT_EQ(state.duplicates, 0u);
    EXPECT_EQ(state.files_done, 0u);
    EXPECT_EQ(state.exit_status, 0);
    // Values no row expects after a reset: if run_state_init skipped duplicates, for example, the
    // next row would read 7 and fail.
    state.has_files = true;
    state.exit_status = 1;
    state.duplicates += 7;
    state.files_done += 3;
  }
}

TEST(ParseSplitValue, Table) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // The 32-digit rows exceed 64 bits too, so saturation has to hold while digits are still being
  // read, not just in a final narrowing.
  const std::vector<Case> cases = {
      {"", 0},
      {"x", 0},
      {"3", 3},
      {"3x", 3},
      {"  +7", 7},
      {"\t\n\v\f\r 9", 9},
      {"-2", -2},
      {"+", 0},
      {"-", 0},
      {"- 3", 0},
      {"+-3", 0},
      {"007", 7},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"99999999999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999999999", INT32_MIN},
      {"4294967299", INT32_MAX},  // not wrapped to 3
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_split_value(c.text), c.value) << "\"" << c.text << "\"";
  }
}

}  // namespace

}  // namespace zemra
