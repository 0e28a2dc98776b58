/*
 * Runs the whole program, from its arguments to its exit status, against files held in memory, and
 * compares what it prints, what it returns, which files it opens and what it leaves behind.
 * run_with carries one argument list through `run` with a fresh console and hands back the status
 * and both texts, while the caller keeps the file system so that it can look at its log and files
 * afterwards. Two tests go round that helper: the one on counters calls process_files with a
 * RunState it has filled itself, and the one on lost output needs a console that refuses writes.
 * Each case builds its own file system, so no case sees what another left.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/run_state.h"
#include "cli/summary.h"
#include "platform/console.h"
#include "tests/expected_help.h"
#include "tests/memory_file_system.h"

namespace zemra {

namespace {

using Files = std::map<std::string, std::string>;

// Captures what the program prints.
class FakeConsole : public Console {
 public:
  // The text is kept before the refusal is reported, so out_text holds what was offered to
  // standard output even when fail_out makes the write count as lost.
  bool out(std::string_view text) override {
    out_text.append(text);
    return !fail_out;
  }
  // Never refuses: process_files ignores the result of a failure message, so a refusal here would
  // change neither status nor counts.
  bool err(std::string_view text) override {
    err_text.append(text);
    return true;
  }
  std::string out_text;
  std::string err_text;
  bool fail_out = false;  // standard output refuses every write (a full disk)
};

// Held as a std::string so that the tables below can join an "Unknown switch" line to it with +.
const std::string HELP = EXPECTED_HELP;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Leaves `workers` at its default of 1, so the files are done one after another on the calling
// thread and the order of the entries in fs->log can be relied on. With `slash_paths` true,
// "/tmp/x" is taken as a file name while "/k" and "/?" are still switches; with false, "/tmp/x" is
// an unknown switch.
Outcome run_with(const std::vector<std::string>& arguments, MemoryFileSystem* fs,
                 bool slash_paths = true) {
  FakeConsole console;
  int status = run(arguments, slash_paths, fs, &console);
  // Checked here so that it holds for every run made through this helper, those that end in a read
  // or write error included.
  EXPECT_EQ(fs->open_outputs, 0) << "an output was left open";
  return Outcome{status, console.out_text, console.err_text};
}

// The names opened for reading, in order.
std::vector<std::string> opened(const MemoryFileSystem& fs) {
  std::vector<std::string> names;
  for (const std::string& entry : fs.log) {
    // rfind with position 0 can match only at the start, so this is a prefix test; substr(5) then
    // drops "open " and "open a" gives "a". An open that fails is logged too, so missing files
    // appear among the names.
    if (entry.rfind("open ", 0) == 0) names.push_back(entry.substr(5));
  }
  return names;
}

TEST(Help, ScreenIsByteForByte) {
  EXPECT_EQ(help_text(), HELP);
  FakeConsole console;
  print_help(&console);
  EXPECT_EQ(console.out_text, HELP);
  EXPECT_EQ(console.err_text, "");
}

// Runs that end before any file is touched.
TEST(Run, HelpAndUnknownSwitchesTouchNoFile) {
  struct Case {
    std::vector<std::string> arguments;
    bool slash_paths;
    std::string out;
    int status;
  };
  // The first deciding argument wins: "-x" before "-?" ends with -1, and "-?" before "-x" ends
  // with help and 0. Switches without a file name parse well, but has_files stays false, so `run`
  // prints the help and returns 0. Letter case counts, as "-K" and "-S3" are unknown.
  const std::vector<Case> cases = {
      {{}, true, HELP, 0},
      {{"-k"}, true, HELP, 0},
      {{"-s3"}, true, HELP, 0},
      {{"-k", "-s3"}, true, HELP, 0},
      {{"a", "-?"}, true, HELP, 0},
      {{"-?", "a"}, true, HELP, 0},
      {{"a", "/?"}, true, HELP, 0},
      {{"a", "-x"}, true, "Unknown switch: -x\n" + HELP, -1},
      {{"a", "-x", "b"}, true, "Unknown switch: -x\n" + HELP, -1},
      {{"a", "-K"}, true, "Unknown switch: -K\n" + HELP, -1},
      {{"a", "-S3"}, true, "Unknown switch: -S3\n" + HELP, -1},
      {{"a", "-"}, true, "Unknown switch: -\n" + HELP, -1},
      {{"a", "/"}, true, "Unknown switch: /\n" + HELP, -1},
      {{"a", "-x", "-?"}, true, "Unknown switch: -x\n" + HELP, -1},
      {{"a", "-?", "-x"}, true, HELP, 0},
      {{"/tmp/x"}, false, "Unknown switch: /tmp/x\n" + HELP, -1},
  };
  for (const Case& c : cases) {
    // Brackets keep the arguments apart in a failure message: {"-k", "-s3"} is shown as [-k][-s3].
    std::string label;
    for (const std::string& argument : c.arguments) label += "[" + argument + "]";
    SCOPED_TRACE(label);
    MemoryFileSystem fs;
    // Both files hold a duplicate, so a pass that ran by mistake would show in the contents as
    // well as in the log.
    fs.files["a"] = "A\nA\n";
    fs.files["b"] = "B\nB\n";
    Outcome outcome = run_with(c.arguments, &fs, c.slash_paths);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    // The streamed part is evaluated only when the check fails, which is when the log has an
    // entry; front() is therefore not called on an empty log.
    EXPECT_TRUE(fs.log.empty()) << "a file was touched: " << fs.log.front();
    EXPECT_EQ(fs.files, (Files{{"a", "A\nA\n"}, {"b", "B\nB\n"}}));
  }
}

TEST(Run, FilesAreProcessedLastNamedFirst) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\n";
  fs.files["b"] = "B\n";
  fs.files["c"] = "C\nC\nC\n";
  // add_file puts each name at the front of the list, so c is opened first. The duplicates are 2
  // from c, none from b and 1 from a, 3 in all.
  Outcome outcome = run_with({"a", "b", "c"}, &fs);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(opened(fs), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(outcome.out, "Uniqe'd 3 files, found 3 duplicates.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fs.files, (Files{{"a", "A\n"}, {"b", "B\n"}, {"c", "C\n"}}));
}

// The counters add up over the files, one at a time and several at once, and go on past
// 32 bits into the summary: a run that starts just below 2^32 stands for one that gets
// there after billions of lines.
TEST(Run, CountersAddUpOverFiles) {
  struct Case {
    uint64_t files_before;
    uint64_t duplicates_before;
    int workers;
    std::string summary;
  };
  // 4294967295, so two more files give 4294967297 and three more duplicates 4294967298. The last
  // row starts 2 and 3 below the 64-bit maximum and so lands on it exactly, without wrapping to 0.
  const uint64_t just_below = UINT32_MAX;
  const std::vector<Case> cases = {
      {0, 0, 1, "Uniqe'd 2 files, found 3 duplicates.\n"},
      {0, 0, 4, "Uniqe'd 2 files, found 3 duplicates.\n"},
      {just_below, just_below, 1, "Uniqe'd 4294967297 files, found 4294967298 duplicates.\n"},
      {just_below, just_below, 4, "Uniqe'd 4294967297 files, found 4294967298 duplicates.\n"},
      {UINT64_MAX - 2, UINT64_MAX - 3, 1,
       "Uniqe'd 18446744073709551615 files, found 18446744073709551615 duplicates.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files_before) + " before, " + std::to_string(c.workers) +
                 " workers");
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\n";
    fs.files["b"] = "B\nB\nB\n";
    // Seeded by hand and given straight to process_files, because `run` makes and resets a state
    // of its own and would lose the starting counts.
    RunState state;
    state.files_done = c.files_before;
    state.duplicates = c.duplicates_before;
    // Added first, so processed last. A file that cannot be opened adds to neither counter and
    // leaves exit_status at 0; the 2 files and 3 duplicates come from a (1) and b (2).
    add_file(&state, "missing");
    add_file(&state, "b");
    add_file(&state, "a");
    FakeConsole console;
    process_files(&state, &fs, &console, c.workers);
    EXPECT_EQ(console.err_text, "Failed to open file missing\n");
    EXPECT_EQ(state.files_done, c.files_before + 2);
    EXPECT_EQ(state.duplicates, c.duplicates_before + 3);
    EXPECT_EQ(state.exit_status, 0);
    EXPECT_EQ(summary_text(state), c.summary);
  }
}

TEST(Run, NameGivenTwiceIsProcessedTwice) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\nB\n";
  // The second pass reads what the first one wrote: the first drops one A, the second finds
  // nothing to drop. The name still counts as two files.
  Outcome outcome = run_with({"a", "a"}, &fs);
  EXPECT_EQ(opened(fs), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(outcome.out, "Uniqe'd 2 files, found 1 duplicates.\n");
  EXPECT_EQ(fs.files, (Files{{"a", "A\nB\n"}}));
}

TEST(Run, SwitchesApplyToEveryFileWhereverTheyStand) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\n";
  fs.files["b"] = "B\nB\n";
  // The switch stands between the names, yet both inputs stay and both get a .zem: all arguments
  // are parsed before the first file is processed.
  Outcome outcome = run_with({"a", "/k", "b"}, &fs);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Uniqe'd 2 files, found 2 duplicates.\n");
  EXPECT_EQ(fs.files,
            (Files{{"a", "A\nA\n"}, {"a.zem", "A\n"}, {"b", "B\nB\n"}, {"b.zem", "B\n"}}));
}

TEST(Run, SplitSummary) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    Files files;
  };
  const std::string input = "A\nA\nB\nC\n";
  // A value with no leading number, or 0, means no splitting, and the file is then rewritten in
  // place. Otherwise blanks and a plus sign before the digits are accepted, what follows them is
  // ignored ("3x" is 3), and a number too large for 32 bits is held at the nearest limit.
  // Splitting keeps the input even without -k. The summary repeats the number from the switch, not
  // the count of parts made: "-s  +7" reports 7 and leaves a.0 to a.3.
  const std::vector<Case> cases = {
      {{"-s", "a"}, "Uniqe'd 1 files, found 1 duplicates.\n", {{"a", "A\nB\nC\n"}}},
      {{"-sx", "a"}, "Uniqe'd 1 files, found 1 duplicates.\n", {{"a", "A\nB\nC\n"}}},
      {{"-s0", "a"}, "Uniqe'd 1 files, found 1 duplicates.\n", {{"a", "A\nB\nC\n"}}},
      {{"a", "-s3x"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into 3 files.\n",
       {{"a", input}, {"a.0", "A\n"}, {"a.1", "B\n"}, {"a.2", "C\n"}}},
      {{"a", "-s-2"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into -2 files.\n",
       {{"a", input}, {"a.0", "A\n"}, {"a.1", ""}, {"a.2", "B\n"}, {"a.3", "C\n"}}},
      {{"a", "-s  +7"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into 7 files.\n",
       {{"a", input}, {"a.0", "A\n"}, {"a.1", ""}, {"a.2", "B\n"}, {"a.3", "C\n"}}},
      {{"a", "-s1", "-k"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into 1 files.\n",
       {{"a", input}, {"a.0", "A\nB\nC\n"}}},
      {{"a", "-s99999999999"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into 2147483647 files.\n",
       {{"a", input}, {"a.0", "A\n"}, {"a.1", ""}, {"a.2", "B\n"}, {"a.3", "C\n"}}},
      {{"a", "-s-99999999999"},
       "Uniqe'd 1 files, found 1 duplicates.\nSplitted them into -2147483648 files.\n",
       {{"a", input}, {"a.0", "A\n"}, {"a.1", ""}, {"a.2", "B\n"}, {"a.3", "C\n"}}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& argument : c.arguments) label += "[" + argument + "]";
    SCOPED_TRACE(label);
    MemoryFileSystem fs;
    fs.files["a"] = input;
    Outcome outcome = run_with(c.arguments, &fs);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
    // Compares the whole map, so a part too many fails the test just as a wrong one does.
    EXPECT_EQ(fs.files, c.files);
  }
}

TEST(Run, SeparateValueAfterDashSIsAFileName) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\n";
  // "-s" alone sets no part count and takes nothing from the next argument, so "3" becomes a file.
  // Being named before a, it is opened after it, and its failure to open leaves the status at 0.
  Outcome outcome = run_with({"-s", "3", "a"}, &fs);
  EXPECT_EQ(opened(fs), (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(outcome.err, "Failed to open file 3\n");
  EXPECT_EQ(outcome.out, "Uniqe'd 1 files, found 1 duplicates.\n");
  EXPECT_EQ(outcome.status, 0);
}

TEST(Run, SlashPaths) {
  MemoryFileSystem fs;
  fs.files["/tmp/x"] = "X\nX\n";
  Outcome outcome = run_with({"/tmp/x", "/k"}, &fs, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Uniqe'd 1 files, found 1 duplicates.\n");
  EXPECT_EQ(fs.files, (Files{{"/tmp/x", "X\nX\n"}, {"/tmp/x.zem", "X\n"}}));
}

// Per-file failures: a file that cannot be opened or given its output leaves status 0; a
// read or write error sets status 1. Either way the walk goes on with the next file.
TEST(Run, FaultsAndTheExitStatus) {
  struct Case {
    const char* label;
    Files before;
    std::vector<std::string> arguments;
    std::string refused = "";    // a name that cannot be created, if any
    int64_t fail_read_at = -1;   // as in MemoryFileSystem
    int64_t fail_write_at = -1;  // as in MemoryFileSystem
    int status;
    std::string err;
    std::string out;
    std::vector<std::string> opened;
    Files after;
  };
  // Ten lines with four duplicates. In the split case the pass ends when a.2 is refused, before
  // the second E and the second F are counted, so the summary has only the duplicates of A and C.
  const std::string ten = "A\nA\nB\nC\nC\nD\nE\nE\nF\nF\n";
  const std::vector<Case> cases = {
      {.label = "missing input and uncreatable output",
       .before = {{"b", "B\nB\n"}},
       .arguments = {"missing", "b"},
       .refused = "b.zem",
       .status = 0,
       .err = "Failed to create file b.zem\nFailed to open file missing\n",
       .out = "Uniqe'd 0 files, found 0 duplicates.\n",
       .opened = {"b", "missing"},
       .after = {{"b", "B\nB\n"}}},
      // The parts before the uncreatable one are done, so the file counts.
      {.label = "later split part that cannot be created",
       .before = {{"a", ten}},
       .arguments = {"-s3", "a"},
       .refused = "a.2",
       .status = 0,
       .err = "Failed to create split file 2\n",
       .out = "Uniqe'd 1 files, found 2 duplicates.\nSplitted them into 3 files.\n",
       .opened = {"a"},
       .after = {{"a", ten}, {"a.0", "A\nB\n"}, {"a.1", "C\nD\nE\n"}}},
      // The first read of the run is b's, as b is processed first. b got its output before
      // the read failed, so it counts among the files done.
      {.label = "read error",
       .before = {{"a", "A\nA\n"}, {"b", "B\nB\n"}},
       .arguments = {"a", "b"},
       .fail_read_at = 0,
       .status = 1,
       .err = "Failed to read file b: Input/output error\n",
       .out = "Uniqe'd 2 files, found 1 duplicates.\n",
       .opened = {"b", "a"},
       .after = {{"a", "A\n"}, {"b", "B\nB\n"}}},
      {.label = "write error",
       .before = {{"a", "A\nA\n"}},
       .arguments = {"-k", "a"},
       .fail_write_at = 0,
       .status = 1,
       .err = "Failed to write file a.zem: No space left on device\n",
       .out = "Uniqe'd 1 files, found 1 duplicates.\n",
       .opened = {"a"},
       .after = {{"a", "A\nA\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryFileSystem fs;
    fs.files = c.before;
    if (!c.refused.empty()) fs.refuse_create.insert(c.refused);
    fs.fail_read_at = c.fail_read_at;
    fs.fail_write_at = c.fail_write_at;
    Outcome outcome = run_with(c.arguments, &fs);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(opened(fs), c.opened);
    EXPECT_EQ(fs.files, c.after);
  }
}

// A summary or help screen that could not be written is not a success: a script would
// take the run for a clean one while its report is lost.
TEST(Run, LostStandardOutputEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The lost summary and the lost help screens turn a status of 0 into 1. An unknown switch keeps
  // its -1, since `run` ignores whether its message got out.
  const std::vector<Case> cases = {{{"a"}, 1}, {{"-?"}, 1}, {{}, 1}, {{"-x", "a"}, -1}};
  for (const Case& c : cases) {
    // The row without arguments has no element 0 to read, hence the test before it.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    MemoryFileSystem fs;
    fs.files["a"] = "A\nA\n";
    FakeConsole console;
    console.fail_out = true;
    // Calls `run` itself, because run_with makes its own console and gives no way to set fail_out.
    EXPECT_EQ(run(c.arguments, true, &fs, &console), c.status);
  }
}

}  // namespace

}  // namespace zemra
