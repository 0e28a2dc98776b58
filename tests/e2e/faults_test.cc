// Real faults on a real file system: a full disk, a failing device, FIFOs and devices as
// input, outputs that are links to the input, names too long, permissions, and a process
// killed in the middle of an in-place pass. FIFOs, devices and links made here are what a
// Windows build under Wine meets on its host drive, so those cases run against it too.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/line_model.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

// The input fills a 1 MiB tmpfs so far that its output, or its second part, no longer fits.
// The failing file's output is removed, the input is untouched, and the run goes on.
TEST(Faults, DiskFull) {
  E2E_REQUIRE_POSIX("mounts a tmpfs");
  const std::string input = distinct_lines(600 << 10);
  // Part 0 of two holds the first half of the lines, rounded down.
  const size_t lines = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
  size_t half = 0;
  for (size_t i = 0; i < lines / 2; ++i) half = input.find('\n', half) + 1;
  const Files before = {{"f", input}, {"g", "G\nG\n"}};
  // In place a result is written once it differs from the input: here from its start.
  const std::string dropping = "F\nF\n" + input;
  const std::vector<Case> cases = {
      {.title = "in place",
       .before = {{"f", dropping}, {"g", "G\nG\n"}},
       .arguments = {"g", "f"},
       .out = summary(2, 2),
       .err = "Failed to write file f.zem: No space left on device\n",
       .status = 1,
       .after = {{"f", dropping}, {"g", "G\n"}}},
      // A file with nothing to drop stays as it is in place, and takes no space for that.
      {.title = "in place, nothing to drop",
       .before = before,
       .arguments = {"g", "f"},
       .out = summary(2, 1),
       .err = "",
       .status = 0,
       .after = {{"f", input}, {"g", "G\n"}}},
      {.title = "keep",
       .before = before,
       .arguments = {"-k", "g", "f"},
       .out = summary(2, 1),
       .err = "Failed to write file f.zem: No space left on device\n",
       .status = 1,
       .after = {{"f", input}, {"g", "G\nG\n"}, {"g.zem", "G\n"}}},
      // Part 0 is complete and stays; the part that did not fit is removed.
      {.title = "split",
       .before = before,
       .arguments = {"-s2", "g", "f"},
       .out = summary(2, 1) + "Splitted them into 2 files.\n",
       .err = "Failed to write file f.1: No space left on device\n",
       .status = 1,
       .after = {{"f", input},
                 {"f.0", input.substr(0, half)},
                 {"g", "G\nG\n"},
                 {"g.0", "G\n"},
                 {"g.1", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    TmpfsMount tmpfs(dir.path(), "1m");
    if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << tmpfs.error() << ")";
    for (const auto& [name, bytes] : c.before) write_file(dir / name, bytes);
    check_run(c, dir.path());
  }
}

// With -k a link at the output's name is replaced as a name: the device it leads to
// (/dev/full fails every write) is never written.
TEST(Faults, LinkToDeviceAtOutputNameIsReplaced) {
  E2E_REQUIRE_POSIX("needs /dev/full");
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  TempDir dir;
  write_file(dir / "a", "A\nA\n");
  ASSERT_EQ(::symlink("/dev/full", (dir / "a.zem").c_str()), 0);
  RunResult result = run_zemra({"-k", "a"}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  expect_files(dir.path(), {{"a", "A\nA\n"}, {"a.zem", "A\n"}});
}

// A FIFO holds no file to replace: in place it is refused before anything is written;
// with -k its bytes are read once and the result stays beside it. On Windows only disk
// files are inputs: a FIFO, which Wine shows as a pipe, is refused unread in every mode.
TEST(Faults, FifoAsInput) {
  const std::vector<Case> cases = {
      {.title = "in place",
       .arguments = {"f"},
       .out = summary(0, 0),
       .err = "Failed to create file f.zem\n",
       .after = {{"f", fifo_marker()}}},
      {.title = "keep",
       .arguments = {"-k", "f"},
       .out = summary(1, 1),
       .after = {{"f", fifo_marker()}, {"f.zem", out_text("A\nB\n")}}},
  };
  const std::vector<Case> windows_cases = {
      {.title = "in place",
       .arguments = {"f"},
       .out = summary(0, 0),
       .err = "Failed to open file f\n",
       .after = {{"f", fifo_marker()}}},
      {.title = "keep",
       .arguments = {"-k", "f"},
       .out = summary(0, 0),
       .err = "Failed to open file f\n",
       .after = {{"f", fifo_marker()}}},
  };
  for (const Case& c : crlf_line_ends() ? windows_cases : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0644), 0);
    pid_t writer = start_fifo_writer(dir / "f", "A\nA\nB\n");
    check_run(c, dir.path());
    stop_writer(writer);
  }
}

// A FIFO cannot be read twice, yet its long lines are never held: each is compared with
// the line before it as it streams, reading that one back from the output, so lines
// longer than the address space the run may have come out whole. Under the sanitizers,
// which need memory of their own, the lines are shorter and the run has no limit.
TEST(Faults, FifoLongLinesRunInFlatMemory) {
  E2E_REQUIRE_POSIX("writes a FIFO");
  const bool limited = !slowed_binary() && zemra_command().size() == 1;
  const size_t size = limited ? size_t{32} << 20 : size_t{1} << 20;
  std::string big(size, ' ');
  for (size_t i = 0; i < size; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::string late = big;
  late.back() = '!';
  const std::string input = "a\n" + big + "\n" + big + "\n" + late + "\n" + big + "a\n";
  const std::string expected = "a\n" + big + "\n" + late + "\n" + big + "a\n";
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0644), 0);
  pid_t writer = start_fifo_writer(dir / "f", input);
  RunOptions options{dir.path(), std::nullopt, false};
  if (limited) options.limits = {{RLIMIT_AS, rlim_t{24} << 20}};
  RunResult result = run_zemra({"-k", "f"}, options);
  stop_writer(writer);
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(dir / "f.zem") == expected) << "the result differs from the model's";
}

// A device named as input in place must not be replaced by a regular file. On Windows,
// where only disk files are inputs, it is refused before it is read.
TEST(Faults, DeviceAsInputInPlace) {
  TempDir dir;
  // The null device (1, 3), made here so that the system's own stays out of reach.
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node (" << std::strerror(errno) << ")";
  }
  RunResult result = run_zemra({"null"}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, summary(0, 0));
  EXPECT_EQ(result.err,
            crlf_line_ends() ? "Failed to open file null\n" : "Failed to create file null.zem\n");
  EXPECT_EQ(result.status, 0);
  struct stat info;
  ASSERT_EQ(::lstat((dir / "null").c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device was replaced";
  EXPECT_EQ(::access((dir / "null.zem").c_str(), F_OK), -1);
}

// An output name that is the input under another name is refused before a byte of the
// input changes.
struct LinkCase {
  std::string title;
  std::vector<std::string> arguments;
  std::string link;    // the output name made a link
  bool symbolic;       // a symbolic link, or else a hard link
  std::string target;  // what the link leads to
  std::string out;
  std::string err;
};

std::vector<LinkCase> link_cases() {
  const std::string split_line = "Splitted them into 2 files.\n";
  std::vector<LinkCase> cases;
  struct Mode {
    const char* title;
    std::vector<std::string> arguments;
    const char* link;
    std::string out;
    std::string err;
  };
  const Mode modes[] = {
      {"Keep", {"-k", "a"}, "a.zem", summary(0, 0), "Failed to create file a.zem\n"},
      {"FirstPart", {"-s2", "a"}, "a.0", summary(0, 0) + split_line, "Failed to create file a.0\n"},
      // The switch to part 1 comes before the line that opens it meets the duplicate test.
      {"LaterPart",
       {"-s2", "a"},
       "a.1",
       summary(1, 0) + split_line,
       "Failed to create split file 1\n"},
  };
  for (const Mode& mode : modes) {
    for (bool symbolic : {true, false}) {
      cases.push_back({std::string(mode.title) + (symbolic ? "Symlink" : "HardLink"),
                       mode.arguments, mode.link, symbolic, "a", mode.out, mode.err});
    }
  }
  return cases;
}

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.title;
}

class OutputLink : public ::testing::TestWithParam<LinkCase> {};
TEST_P(OutputLink, IsRefusedAndInputUntouched) {
  const LinkCase& c = GetParam();
  const std::string input = "A\nA\nB\n";
  TempDir dir;
  write_file(dir / "a", input);
  write_file(dir / "other", "other file\n");
  if (c.symbolic) {
    ASSERT_EQ(::symlink(c.target.c_str(), (dir / c.link).c_str()), 0);
  } else {
    ASSERT_EQ(::link((dir / c.target).c_str(), (dir / c.link).c_str()), 0);
  }
  RunResult result = run_zemra(c.arguments, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, 0);
  Files expected = {{"a", input}, {"other", "other file\n"}};
  expected[c.link] = c.symbolic ? symlink_marker(c.target) : read_file(dir / c.target);
  if (c.link == "a.1") expected["a.0"] = out_text("A\n");  // the part before the refused one stays
  expect_files(dir.path(), expected);
  EXPECT_EQ(read_file(dir / c.target), c.target == "a" ? input : "other file\n");
}

struct LinkTitle {
  std::string operator()(const ::testing::TestParamInfo<LinkCase>& info) const {
    return info.param.title;
  }
};
INSTANTIATE_TEST_SUITE_P(Faults, OutputLink, ::testing::ValuesIn(link_cases()), LinkTitle());

// In place the ".zem" name plays no part: a link there, to the input or to another
// file, stays as it was, and the result goes into a fresh file under the input's name.
TEST(Faults, InPlaceLeavesLinksAtTheZemName) {
  struct LinkAtZem {
    const char* title;
    bool symbolic;
    std::string target;
  };
  for (const LinkAtZem& c : {LinkAtZem{"symlink to the input", true, "a"},
                             LinkAtZem{"hard link to the input", false, "a"},
                             LinkAtZem{"symlink to another file", true, "other"},
                             LinkAtZem{"hard link to another file", false, "other"}}) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    write_file(dir / "a", "A\nA\nB\n");
    write_file(dir / "other", "other file\n");
    if (c.symbolic) {
      ASSERT_EQ(::symlink(c.target.c_str(), (dir / "a.zem").c_str()), 0);
    } else {
      ASSERT_EQ(::link((dir / c.target).c_str(), (dir / "a.zem").c_str()), 0);
    }
    RunResult result = run_zemra({"a"}, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.out, summary(1, 1));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // A hard link to the input keeps the original bytes: the input's inode is not written.
    std::string zem = c.symbolic        ? symlink_marker(c.target)
                      : c.target == "a" ? "A\nA\nB\n"
                                        : "other file\n";
    expect_files(dir.path(),
                 {{"a", out_text("A\nB\n")}, {"a.zem", zem}, {"other", "other file\n"}});
  }
}

// With -k a symbolic link at the ".zem" name is replaced by the result as a name; the
// file it led to keeps its bytes.
TEST(Faults, KeepReplacesASymlinkAtTheZemName) {
  TempDir dir;
  write_file(dir / "a", "A\nA\n");
  write_file(dir / "other", "other file, longer than the result\n");
  ASSERT_EQ(::symlink("other", (dir / "a.zem").c_str()), 0);
  RunResult result = run_zemra({"-k", "a"}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  expect_files(dir.path(), {{"a", "A\nA\n"},
                            {"other", "other file, longer than the result\n"},
                            {"a.zem", out_text("A\n")}});
}

// Names the file system refuses: an output name one byte too long, and an input name
// too long to open.
TEST(Faults, NamesThatDoNotFit) {
  E2E_REQUIRE_POSIX("relies on a 255-byte name limit");
  TempDir dir;
  long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  if (limit != 255) GTEST_SKIP() << "the file system's name limit is " << limit << ", not 255";
  const std::string fits(252, 'f');  // 252 + ".zem" is 256 bytes
  const std::string too_long(256, 'g');
  write_file(dir / fits, "A\nA\n");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{fits}, std::vector<std::string>{"-k", fits}}) {
    SCOPED_TRACE(arguments.size() == 1 ? "in place" : "keep");
    RunResult result = run_zemra(arguments, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.out, summary(0, 0));
    EXPECT_EQ(result.err, "Failed to create file " + fits + ".zem\n");
    EXPECT_EQ(result.status, 0);
    expect_files(dir.path(), {{fits, "A\nA\n"}});
  }
  RunResult result = run_zemra({too_long}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, summary(0, 0));
  EXPECT_EQ(result.err, "Failed to open file " + too_long + "\n");
  EXPECT_EQ(result.status, 0);
  // A part name that fits is still written.
  result = run_zemra({"-s1", fits}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  expect_files(dir.path(), {{fits, "A\nA\n"}, {fits + ".0", "A\n"}});
}

struct Attributes {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

Attributes attributes_of(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return Attributes{0, 0, 0};
  return Attributes{static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

// The replaced file keeps the input's mode, owner and group; when the group cannot be
// kept, no group may read it.
TEST(Faults, ReplacementKeepsPermissions) {
  E2E_REQUIRE_POSIX("needs POSIX permissions");
  std::optional<User> nobody = unprivileged_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody to own files";
  struct PermissionCase {
    const char* title;
    Attributes before;
    std::optional<User> runner;
    std::vector<std::string> switches;
    Attributes after;  // of the result: the replaced file, or a.zem with -k
  };
  const uid_t root = 0;
  const std::vector<PermissionCase> cases = {
      {"private stays private", {0600, root, root}, std::nullopt, {}, {0600, root, root}},
      {"group and mode kept",
       {0640, root, nobody->gid},
       std::nullopt,
       {},
       {0640, root, nobody->gid}},
      {"root keeps another owner",
       {0644, nobody->uid, nobody->gid},
       std::nullopt,
       {},
       {0644, nobody->uid, nobody->gid}},
      {"odd bits kept", {0751, nobody->uid, root}, std::nullopt, {}, {0751, nobody->uid, root}},
      // nobody may not give its file root's group: the group's read bit goes.
      {"group not kept loses group bits",
       {0640, nobody->uid, root},
       nobody,
       {},
       {0600, nobody->uid, nobody->gid}},
      {"kept output as private as its input",
       {0600, root, root},
       std::nullopt,
       {"-k"},
       {0600, root, root}},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    write_file(dir / "a", "A\nA\n");
    ASSERT_EQ(::chown((dir / "a").c_str(), c.before.uid, c.before.gid), 0);
    ASSERT_EQ(::chmod((dir / "a").c_str(), c.before.mode), 0);
    std::vector<std::string> arguments = c.switches;
    arguments.push_back("a");
    RunResult result = run_zemra(arguments, RunOptions{dir.path(), c.runner, false});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::string output = c.switches.empty() ? "a" : "a.zem";
    EXPECT_EQ(read_file(dir / output), "A\n");
    Attributes got = attributes_of(dir / output);
    EXPECT_EQ(got.mode, c.after.mode) << std::oct << "mode 0" << got.mode;
    EXPECT_EQ(got.uid, c.after.uid);
    EXPECT_EQ(got.gid, c.after.gid);
  }
}

// A stale output beside the input never exposes the data more than the input does:
// permission bits the input lacks are taken from it before a byte is written.
TEST(Faults, StaleOutputLosesLooserPermissions) {
  E2E_REQUIRE_POSIX("needs POSIX permissions");
  for (const char* output : {"a.zem", "a.0"}) {
    SCOPED_TRACE(output);
    TempDir dir;
    write_file(dir / "a", "secret\n");
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0600), 0);
    write_file(dir / output, "stale contents\n");
    ASSERT_EQ(::chmod((dir / output).c_str(), 0644), 0);
    std::string_view name(output);
    std::vector<std::string> arguments = {name.ends_with(".zem") ? "-k" : "-s1", "a"};
    RunResult result = run_zemra(arguments, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / output), "secret\n");
    EXPECT_EQ(attributes_of(dir / output).mode, 0600u);
  }
}

// A write past the file-size limit is a write error like any other: the incomplete output
// is removed, the run goes on and ends with status 1, instead of the process being killed.
TEST(Faults, FileSizeLimitIsAWriteError) {
  E2E_REQUIRE_POSIX("needs setrlimit");
  TempDir dir;
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
  write_file(dir / "a", big);
  write_file(dir / "b", "B\nB\n");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The test writes nothing while the limit is in force; zemra inherits it with the
  // default action of SIGXFSZ, which would kill it.
  RunResult result = run_zemra({"-k", "a", "b"}, RunOptions{dir.path(), std::nullopt, false});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Failed to write file a.zem: File too large\n");
  EXPECT_EQ(result.out, summary(2, 1));
  expect_files(dir.path(), {{"a", big}, {"b", "B\nB\n"}, {"b.zem", "B\n"}});
}

// SIGKILL at chosen points of an in-place pass, each as zemra enters one system call:
// the file is the whole original until the names are exchanged and the whole result from
// then on, and the only name ever left is the private one the exchange goes through,
// holding a whole file. That the kills at the two syncs land at all shows that the syncs
// are made: without one the run would end before its kill.
TEST(Faults, KilledInPlacePassLeavesOriginalOrResult) {
  E2E_REQUIRE_POSIX("stops zemra at its system calls with strace");
  std::string original;
  char line[64];
  for (size_t i = 0; original.size() < (4u << 20); ++i) {
    // Every third line repeats the one before it.
    std::snprintf(line, sizeof line, "record %08zu with some payload\n", i * 2 / 3);
    original += line;
  }
  const std::string result = model_pass(original, LineEndRule::kBytes, 0).parts[0];
  ASSERT_TRUE(result.size() < original.size());
  TempDir dir;
  const std::string file = dir / "f";
  if (signal_at_call("fsync", 1, SIGKILL).empty()) GTEST_SKIP() << "needs strace";
  if (zemra_command().size() > 1) GTEST_SKIP() << "strace would count the wrapper's calls too";
  if (!unnamed_files_supported(dir.path())) {
    GTEST_SKIP() << "the points are those of an output written without a name";
  }
  enum class Left { kNothing, kResult, kOriginal };  // under a private name
  struct Point {
    const char* where;
    const char* call;
    int nth;
    bool replaced;  // the file holds the result
    Left left;
  };
  const std::vector<Point> points = {
      {"a write of the result", "write", 3, false, Left::kNothing},
      {"the result's sync", "fsync", 1, false, Left::kNothing},
      {"the result takes a private name", "linkat", 1, false, Left::kNothing},
      {"the names are exchanged", "renameat2", 1, false, Left::kResult},
      {"the original's private name goes", "unlinkat", 1, true, Left::kOriginal},
      {"the directory's sync", "fsync", 2, true, Left::kNothing},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(std::string("killed as ") + point.where + " (" + point.call + " " +
                 std::to_string(point.nth) + ")");
    for (const std::string& name : entry_names(dir.path())) ::unlink((dir / name).c_str());
    write_file(file, original);
    RunOptions options{dir.path(), std::nullopt, true};
    options.wrapper = signal_at_call(point.call, point.nth, SIGKILL);
    RunResult ended = run_zemra({"f"}, options);
    EXPECT_EQ(ended.signal, SIGKILL) << "the run ended before the kill, status " << ended.status;
    EXPECT_TRUE(read_file(file) == (point.replaced ? result : original))
        << "the file holds " << read_file(file).size() << " bytes: the original has "
        << original.size() << ", the result " << result.size();
    std::vector<std::string> left;
    for (const std::string& name : entry_names(dir.path())) {
      if (name != "f") left.push_back(name);
    }
    if (point.left == Left::kNothing) {
      EXPECT_TRUE(left.empty()) << "left " << left.front();
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_temporary_name(left[0])) << left[0];
    EXPECT_TRUE(read_file(dir / left[0]) == (point.left == Left::kResult ? result : original));
  }
  // Uncut, the same run gives the result and leaves nothing else.
  write_file(file, original);
  RunResult uncut = run_zemra({"f"}, RunOptions{dir.path(), std::nullopt, true});
  EXPECT_EQ(uncut.status, 0);
  EXPECT_TRUE(read_file(file) == result);
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace zemra::e2e
