// zemra.exe as Windows users meet it, run under Wine: device names, the bytes of
// redirected output, a start without standard handles, access lists and long paths.
// The helper programs of tests/windows (no_handles.exe, access_list.exe) are found in
// the directory ZEMRA_WINDOWS_TOOLS names.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

#define E2E_REQUIRE_WINDOWS()                                                          \
  do {                                                                                 \
    if (!::zemra::e2e::crlf_line_ends()) GTEST_SKIP() << "for the Windows build only"; \
  } while (0)

// The Windows name of a host path, on the drive Wine maps to the root.
std::string windows_name(const std::string& path) {
  std::string name = "Z:" + path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

// The .exe that the zemra command starts under Wine.
std::string zemra_exe() {
  return zemra_command().back();
}

// A helper program of tests/windows, or empty (and a failure) when none is given.
std::string tool(const std::string& name) {
  const char* dir = std::getenv("ZEMRA_WINDOWS_TOOLS");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "ZEMRA_WINDOWS_TOOLS must name the directory of " << name;
    return {};
  }
  return std::string(dir) + "/" + name;
}

struct RawResult {
  int status = -1;
  std::string out;  // the bytes exactly as written, CR LF and code page included
  std::string err;
};

// Runs `words` in `dir` with standard output going to `out_path` (a file of the result
// when empty) and standard error to a file, and gives the bytes as they were written.
RawResult run_raw(const std::vector<std::string>& words, const std::string& dir,
                  const std::string& out_path = "") {
  TempDir capture;
  std::string out_file = out_path.empty() ? capture / "out" : out_path;
  std::string err_file = capture / "err";
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  RawResult result;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (out_path.empty()) result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

std::vector<std::string> zemra_words(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = zemra_command();
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

const std::vector<std::vector<std::string>> MODES = {{}, {"-k"}, {"-s2"}};

std::string mode_title(const std::vector<std::string>& mode) {
  if (mode.empty()) return "InPlace";
  return mode[0] == "-k" ? "Keep" : "Split";
}

std::string mode_summary(const std::vector<std::string>& mode, int files, int duplicates) {
  return summary(files, duplicates, mode.empty() || mode[0] != "-s2" ? 0 : 2);
}

// An input named as a device, in any case, with or without an extension, in a folder, is
// refused before it is opened in every mode; a host file of that name stays untouched.
std::vector<Case> device_input_cases() {
  const std::vector<std::string> names = {"aux.log", "AUX",    "COM1", "com1.txt",
                                          "nul",     "CONIN$", "lpt1", "sub/prn.txt"};
  std::vector<Case> cases;
  for (const auto& mode : MODES) {
    for (const std::string& name : names) {
      Case c;
      c.title = mode_title(mode) + "_";
      for (char ch : name) c.title += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      c.before = {{"aux.log", "a\na\n"}, {"COM1", "b\nb\n"}};
      c.setup = [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0); };
      c.arguments = mode;
      c.arguments.push_back(name);
      c.out = mode_summary(mode, 0, 0);
      c.err = "Failed to open file " + name + "\n";
      c.after = {{"aux.log", "a\na\n"}, {"COM1", "b\nb\n"}, {"sub", directory_marker()}};
      cases.push_back(c);
    }
  }
  return cases;
}

class WindowsDeviceInput : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsDeviceInput, IsRefusedUnread) {
  E2E_REQUIRE_WINDOWS();
  check_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsDeviceInput, ::testing::ValuesIn(device_input_cases()),
                         CaseTitle());

// An output name that turns out to be a device (here a host link to /dev/null, which
// Wine opens as the character device) is refused and nothing is written into it. In
// place the ".zem" name plays no part, so a link there is left alone.
// The cases of an output refused at each place a run makes one: the ".zem" file, the
// first part and a later part. `plant` makes what stands at the output's name, which
// `planted` is afterwards; the input x.txt is untouched.
std::vector<Case> refused_output_cases(const std::string& suffix,
                                       const std::function<void(const std::string& path)>& plant,
                                       const std::string& planted) {
  struct Shape {
    std::string title;
    std::vector<std::string> arguments;
    std::string name;  // the output that is refused
    std::string out;
    std::string err;
    Files made;  // what the run leaves besides the input and the planted name
  };
  const std::vector<Shape> shapes = {
      {"Keep",
       {"-k", "x.txt"},
       "x.txt.zem",
       summary(0, 0),
       "Failed to create file x.txt.zem\n",
       {}},
      {"SplitFirstPart",
       {"-s2", "x.txt"},
       "x.txt.0",
       summary(0, 0, 2),
       "Failed to create file x.txt.0\n",
       {}},
      {"SplitSecondPart",
       {"-s2", "x.txt"},
       "x.txt.1",
       summary(1, 1, 2),
       "Failed to create split file 1\n",
       {{"x.txt.0", out_text("a\n")}}},
  };
  std::vector<Case> cases;
  for (const Shape& shape : shapes) {
    Case c;
    c.title = shape.title + suffix;
    c.before = {{"x.txt", "a\na\nb\nc\n"}};
    std::string name = shape.name;
    c.setup = [name, plant](const std::string& dir) { plant(dir + "/" + name); };
    c.arguments = shape.arguments;
    c.out = shape.out;
    c.err = shape.err;
    c.after = shape.made;
    c.after["x.txt"] = "a\na\nb\nc\n";
    c.after[shape.name] = planted;
    cases.push_back(c);
  }
  return cases;
}

std::vector<Case> device_output_cases() {
  return refused_output_cases(
      "", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
      symlink_marker("/dev/null"));
}

class WindowsDeviceOutput : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsDeviceOutput, IsRefused) {
  E2E_REQUIRE_WINDOWS();
  check_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowsDeviceOutput, ::testing::ValuesIn(device_output_cases()),
                         CaseTitle());

// Redirected, the help screen and every message end their lines with CR LF, and names
// are in the ANSI code page (1252 here): é is one byte, a character it lacks is '?', never
// a look-alike (ř is no r: that would name another file).
TEST(WindowsConsole, RedirectedOutputIsTextModeInTheAnsiCodePage) {
  E2E_REQUIRE_WINDOWS();
  TempDir dir;
  write_file(dir / "caf\xC3\xA9.txt", "a\na\n");
  RawResult run =
      run_raw(zemra_words({"caf\xC3\xA9.txt",
                           "n\xC3\xA9"
                           "e.txt",
                           "\xE6\x97\xA5\xE6\x9C\xAC.txt", "chyb\xC3\xAD-\xC5\x99.txt"}),
              dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Uniqe'd 1 files, found 1 duplicates.\r\n");
  EXPECT_EQ(run.err,
            "Failed to open file chyb\xED-?.txt\r\n"
            "Failed to open file ??.txt\r\n"
            "Failed to open file n\xE9"
            "e.txt\r\n");
  EXPECT_EQ(read_file(dir / "caf\xC3\xA9.txt"), "a\r\n");

  RawResult help = run_raw(zemra_words({"-?"}), dir.path());
  EXPECT_EQ(help.status, 0);
  std::string expected;
  for (const char* c = HELP; *c != '\0'; ++c) {
    if (*c == '\n') expected += '\r';
    expected += *c;
  }
  EXPECT_EQ(help.out, expected);
}

// Started with no console and no standard handles (as a service or scheduled task may
// start it), a run gives the status it would give with them and does its work; a
// standard output that is there and refuses the text is still a failure.
TEST(WindowsConsole, NoStandardHandlesIsNoFailure) {
  E2E_REQUIRE_WINDOWS();
  std::string launcher = tool("no_handles.exe");
  if (launcher.empty()) return;
  const struct {
    const char* title;
    std::vector<std::string> arguments;
    Files after;
  } cases[] = {
      {"keep", {"-k", "x.txt"}, {{"x.txt", "a\na\n"}, {"x.txt.zem", "a\r\n"}}},
      {"in place", {"x.txt"}, {{"x.txt", "a\r\n"}}},
      {"split", {"-s2", "x.txt"}, {{"x.txt", "a\na\n"}, {"x.txt.0", "a\r\n"}, {"x.txt.1", ""}}},
      {"help", {"-?"}, {{"x.txt", "a\na\n"}}},
      {"missing file", {"-k", "missing.txt"}, {{"x.txt", "a\na\n"}}},
      {"unknown switch", {"-x", "x.txt"}, {{"x.txt", "a\na\n"}}},
  };
  for (const auto& c : cases) {
    TempDir with;
    TempDir without;
    write_file(with / "x.txt", "a\na\n");
    write_file(without / "x.txt", "a\na\n");
    RawResult expected = run_raw(zemra_words(c.arguments), with.path());
    std::vector<std::string> words = {"wine", launcher, windows_name(zemra_exe())};
    words.insert(words.end(), c.arguments.begin(), c.arguments.end());
    RawResult run = run_raw(words, without.path());
    EXPECT_EQ(run.status, expected.status) << c.title << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.title;
    SCOPED_TRACE(c.title);
    expect_files(without.path(), c.after);
  }
  if (::access("/dev/full", W_OK) != 0) return;
  TempDir dir;
  write_file(dir / "x.txt", "a\na\n");
  EXPECT_EQ(run_raw(zemra_words({"-k", "x.txt"}), dir.path(), "/dev/full").status, 1);
  EXPECT_EQ(run_raw(zemra_words({"-?"}), dir.path(), "/dev/full").status, 1);
}

// The outputs of every mode keep the input's access list: an input only SYSTEM and the
// administrators may use gives no output that Everyone may read. Under Wine the list is
// kept in the host's mode bits, so those must not open the file to others either.
TEST(WindowsAccess, OutputsKeepTheInputsAccessList) {
  E2E_REQUIRE_WINDOWS();
  std::string access_list = tool("access_list.exe");
  if (access_list.empty()) return;
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;
  } cases[] = {
      {{"x.txt"}, {"x.txt"}},
      {{"-k", "x.txt"}, {"x.txt.zem"}},
      {{"-s2", "x.txt"}, {"x.txt.0", "x.txt.1"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "x.txt", "a\na\nb\nc\n");
    RawResult set =
        run_raw({"wine", access_list, "set", "x.txt", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"}, dir.path());
    ASSERT_EQ(set.status, 0) << set.err;
    RawResult input = run_raw({"wine", access_list, "get", "x.txt"}, dir.path());
    ASSERT_EQ(input.status, 0) << input.err;
    ASSERT_EQ(input.out.find(";;;WD)"), std::string::npos) << input.out;
    RawResult run = run_raw(zemra_words(c.arguments), dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& output : c.outputs) {
      RawResult got = run_raw({"wine", access_list, "get", output}, dir.path());
      EXPECT_EQ(got.status, 0) << output << ": " << got.err;
      EXPECT_EQ(got.out, input.out) << output;
      struct stat info {};
      ASSERT_EQ(::stat((dir / output).c_str(), &info), 0) << output;
      EXPECT_EQ(info.st_mode & 07, 0u) << output << " is open to others";
    }
  }
}

// An existing -k or part output that the run may not write (the read-only attribute, which
// Wine keeps in the host's mode bits, or an access list that grants only reading) is
// refused as opening it for writing would be: not counted, and kept as it was.
std::vector<Case> protected_output_cases() {
  std::vector<Case> cases = refused_output_cases(
      "_ReadOnlyAttribute",
      [](const std::string& path) {
        write_file(path, "kept\n");
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
      },
      "kept\n");
  for (Case& c : refused_output_cases(
           "_ReadOnlyAccessList",
           [](const std::string& path) {
             write_file(path, "kept\n");
             std::string access_list = tool("access_list.exe");
             ASSERT_FALSE(access_list.empty());
             std::string dir = path.substr(0, path.rfind('/'));
             std::string name = path.substr(path.rfind('/') + 1);
             RawResult set = run_raw({"wine", access_list, "set", name, "D:P(A;;FR;;;WD)"}, dir);
             ASSERT_EQ(set.status, 0) << set.err;
           },
           "kept\n")) {
    cases.push_back(c);
  }
  return cases;
}

class WindowsProtectedOutput : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsProtectedOutput, IsRefusedAndKept) {
  E2E_REQUIRE_WINDOWS();
  check_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowsProtectedOutput,
                         ::testing::ValuesIn(protected_output_cases()), CaseTitle());

// -k twice on a read-only input: the result is its owner's to write, so the second run
// replaces it, and no run leaves a temporary.
TEST(WindowsAccess, KeepTwiceOnAReadOnlyInput) {
  E2E_REQUIRE_WINDOWS();
  TempDir dir;
  write_file(dir / "a", "x\nx\ny\n");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0444), 0);
  for (int run = 1; run <= 2; ++run) {
    RunResult result = run_zemra({"-k", "a"}, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.err;
    EXPECT_EQ(result.err, "") << "run " << run;
    expect_files(dir.path(), {{"a", "x\nx\ny\n"}, {"a.zem", "x\r\ny\r\n"}});
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a.zem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0600, 0600u) << "run " << run << ": the result is not its owner's";
  }
}

bool has_temporary(const std::string& dir) {
  for (const std::string& name : entry_names(dir)) {
    if (is_temporary_name(name)) return true;
  }
  return false;
}

// The temporaries in `dir` once the Wine server has closed the handles of a process that
// ended: it does so after the process is gone, so the ones it removes are waited for (for
// at most 20 seconds).
std::vector<std::string> temporaries_once_settled(const std::string& dir) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (has_temporary(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> left;
  for (const std::string& name : entry_names(dir)) {
    if (is_temporary_name(name)) left.push_back(name);
  }
  return left;
}

// Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event) and kills at random moments
// of a run: nothing is left but whole results. An output goes with its handle however the
// run ends, until it is renamed; a kill, which runs no code of the program's, may leave
// only one caught in the moment between the two steps of its creation (empty) or of its
// rename (complete), never a partial one.
TEST(WindowsTemporaries, CtrlCOrAKillLeavesNothing) {
  E2E_REQUIRE_WINDOWS();
  std::string input;
  char line[64];
  for (size_t i = 0; input.size() < (size_t{64} << 20); ++i) {
    std::snprintf(line, sizeof line, "record %09zu with a little payload\n", i);
    input += std::string(line) + line;
  }
  struct Mode {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;  // the final names written
  };
  const std::vector<Mode> modes = {
      {{"f"}, {"f"}}, {{"-k", "f"}, {"f.zem"}}, {{"-s4", "f"}, {"f.0", "f.1", "f.2", "f.3"}}};
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (const Mode& mode : modes) {
    TempDir dir;
    write_file(dir / "f", input);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_zemra(mode.arguments, RunOptions{dir.path(), std::nullopt, true}).status, 0);
    long long span_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    Files whole = snapshot(dir.path());
    for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
      for (int round = 0; round < 2; ++round) {
        for (const std::string& name : entry_names(dir.path())) ::unlink((dir / name).c_str());
        write_file(dir / "f", input);
        long long delay = std::uniform_int_distribution<long long>(0, span_us / 2)(random);
        SCOPED_TRACE(mode.arguments[0] + ", signal " + std::to_string(signal_number) + " after " +
                     std::to_string(delay) + " us, seed " + std::to_string(seed));
        pid_t pid = start_zemra(mode.arguments, RunOptions{dir.path(), std::nullopt, true});
        // Wine takes a while to start: the moment is taken once the outputs are begun.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(2 * span_us);
        while (!has_temporary(dir.path()) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(pid, signal_number);
        (void)wait_zemra(pid);
        for (const std::string& name : temporaries_once_settled(dir.path())) {
          std::string left = read_file(dir / name);
          bool whole_output = left.empty();
          for (const std::string& output : mode.outputs) {
            whole_output = whole_output || left == whole[output];
          }
          EXPECT_TRUE(signal_number != SIGINT && whole_output)
              << "a temporary was left: " << name << ", " << left.size() << " bytes";
        }
        for (const std::string& name : mode.outputs) {
          struct stat info {};
          if (::stat((dir / name).c_str(), &info) != 0) continue;
          std::string after = read_file(dir / name);
          EXPECT_TRUE(after == whole[name] || (name == "f" && after == input))
              << name << " is partial: " << after.size() << " bytes";
        }
      }
    }
  }
}

// The full path decides on the long form, not the name as typed: a short name that
// comes to a full path past 260 characters works in every mode. (Wine keeps the working
// directory itself below MAX_PATH, so the depth is split between it and the name.)
TEST(WindowsPaths, ShortNameWithALongFullPath) {
  E2E_REQUIRE_WINDOWS();
  for (const auto& mode : MODES) {
    TempDir top;
    std::string cwd = top.path();
    std::string name;
    for (char letter = 'a'; letter <= 'e'; ++letter) {
      std::string component(60, letter);
      (letter <= 'c' ? cwd : name) += "/" + component;
      ASSERT_EQ(::mkdir((cwd + name).c_str(), 0755), 0) << cwd + name;
    }
    name = name.substr(1) + "/x.txt";
    ASSERT_LT(name.size(), 248u);
    ASSERT_GT(windows_name(cwd + "/" + name).size(), 260u);
    write_file(cwd + "/" + name, "a\na\nb\n");
    std::vector<std::string> arguments = mode;
    arguments.push_back(name);
    RunResult run = run_zemra(arguments, RunOptions{cwd, std::nullopt, false});
    EXPECT_EQ(run.status, 0) << mode_title(mode) << ": " << run.err;
    EXPECT_EQ(run.out, mode_summary(mode, 1, 1)) << mode_title(mode);
    EXPECT_EQ(run.err, "") << mode_title(mode);
    Files expected;
    if (mode.empty()) expected = {{"x.txt", "a\r\nb\r\n"}};
    if (!mode.empty() && mode[0] == "-k") {
      expected = {{"x.txt", "a\na\nb\n"}, {"x.txt.zem", "a\r\nb\r\n"}};
    }
    if (!mode.empty() && mode[0] == "-s2") {
      expected = {{"x.txt", "a\na\nb\n"}, {"x.txt.0", "a\r\n"}, {"x.txt.1", "b\r\n"}};
    }
    std::string folder = cwd + "/" + name.substr(0, name.rfind('/'));
    SCOPED_TRACE(mode_title(mode));
    expect_files(folder, expected);
  }
}

}  // namespace
}  // namespace zemra::e2e
