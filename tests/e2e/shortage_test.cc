// Runs that meet limits and shortages with many workers: the default leaves, byte for byte,
// what ZEMRA_JOBS=1 leaves, in the files, on standard output and error and in the status,
// run after run; and the threads started never pass the cores the process may use.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

std::string numbered_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%02d", i);
  return name;
}

// Distinct lines with a run of repeats every so often, different for each file.
std::string text_of(int i, size_t bytes) {
  std::string text;
  char line[64];
  for (size_t n = 0; text.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "file %d line %zu\n", i, n - n % 4 * (n % 16 == 0));
    text += line;
  }
  return text;
}

struct ShortageCase {
  std::string title;
  std::vector<std::string> switches;
  int files = 12;
  size_t bytes = 1 << 20;       // of each file
  const char* tmpfs = nullptr;  // the size of the tmpfs the files are on, if any
  std::vector<std::pair<decltype(RLIMIT_NOFILE), rlim_t>> limits = {};
  // A message the run with one worker must print, so that the comparison covers it.
  std::string message = "";
  // Among the files, after the sixth: big.txt of 5 MB and long.txt of two 10 MiB lines,
  // which the pass streams in pieces of a few MiB: under a limit on the address space the
  // workers beside it leave it short, and alone it has what it needs.
  bool long_and_large = false;
  // Among the files, after the sixth: lines.txt, four lines of a MiB between short ones,
  // which the pass holds whole: its buffers need nearly all the memory the limit allows.
  bool megabyte_lines = false;
};

void PrintTo(const ShortageCase& c, std::ostream* os) {
  *os << c.title;
}

// In place each result needs room beside its input for a while; with -k and -s3 the
// results stay, so the disk fills part-way through the files.
std::vector<ShortageCase> shortage_cases() {
  const rlim_t MEMORY = 60000000;
  return {
      {.title = "full_disk_in_place", .switches = {}, .bytes = 1500 << 10, .tmpfs = "20m"},
      {.title = "full_disk_keep",
       .switches = {"-k"},
       .tmpfs = "20m",
       .message = "No space left on device"},
      {.title = "full_disk_split",
       .switches = {"-s3"},
       .tmpfs = "20m",
       .message = "No space left on device"},
      // Just above what one file at a time needs: the standard three, the input, its
      // directory, the output and the input's check.
      {.title = "descriptors_in_place",
       .switches = {},
       .files = 20,
       .bytes = 64 << 10,
       .limits = {{RLIMIT_NOFILE, 10}}},
      {.title = "descriptors_keep",
       .switches = {"-k"},
       .files = 20,
       .bytes = 64 << 10,
       .limits = {{RLIMIT_NOFILE, 10}}},
      {.title = "descriptors_split",
       .switches = {"-s3"},
       .files = 20,
       .bytes = 64 << 10,
       .limits = {{RLIMIT_NOFILE, 10}}},
      {.title = "memory_split",
       .switches = {"-s3"},
       .files = 41,
       .bytes = 256 << 10,
       .limits = {{RLIMIT_AS, MEMORY}}},
      // What the workers held (their threads' stacks, buffers, outputs waiting for their
      // turn) is given back before the file that ran short is done alone; each of these
      // differed from one worker before it was.
      {.title = "memory_long_lines_in_place",
       .switches = {},
       .bytes = 200 << 10,
       .limits = {{RLIMIT_AS, 24 << 20}},
       .long_and_large = true},
      {.title = "memory_long_lines_keep",
       .switches = {"-k"},
       .bytes = 200 << 10,
       .limits = {{RLIMIT_AS, 32 << 20}},
       .long_and_large = true},
      {.title = "memory_long_lines_split",
       .switches = {"-s3"},
       .bytes = 200 << 10,
       .limits = {{RLIMIT_AS, 24 << 20}},
       .long_and_large = true},
      // Under a limit on the data, a file whose lines need nearly all of it, after files of
      // small blocks: with those blocks on the heap, one worker left the file short (the
      // heap's top held what they freed), where the default, done alone after its
      // shortage, had the memory back.
      {.title = "memory_megabyte_lines_keep",
       .switches = {"-k"},
       .bytes = 300 << 10,
       .limits = {{RLIMIT_DATA, 3600 << 10}},
       .megabyte_lines = true},
      {.title = "memory_long_lines_split_44m",
       .switches = {"-s3"},
       .bytes = 200 << 10,
       .limits = {{RLIMIT_AS, 44 << 20}},
       .long_and_large = true},
  };
}

struct Observed {
  RunResult result;
  Files files;
};

Observed run_case(const ShortageCase& c, bool one_at_a_time, std::string* skip) {
  TempDir dir;
  std::string place = dir.path();
  std::optional<TmpfsMount> tmpfs;
  if (c.tmpfs != nullptr) {
    place = dir / "disk";
    if (::mkdir(place.c_str(), 0755) != 0) std::abort();
    tmpfs.emplace(place, c.tmpfs);
    if (!tmpfs->mounted()) {
      *skip = "cannot mount a tmpfs (" + tmpfs->error() + ")";
      return {};
    }
  }
  std::vector<std::string> arguments = c.switches;
  for (int i = 0; i < c.files; ++i) {
    write_file(place + "/" + numbered_name(i), text_of(i, c.bytes));
    arguments.push_back(numbered_name(i));
    if (i == 5 && c.long_and_large) {
      write_file(place + "/big.txt", text_of(99, 5000000));
      std::string line(10 << 20, 'x');
      write_file(place + "/long.txt", line + "\n" + line + "\n");
      arguments.push_back("big.txt");
      arguments.push_back("long.txt");
    }
    if (i == 5 && c.megabyte_lines) {
      std::string text;
      for (int n = 0; n < 4; ++n) {
        text += "short line " + std::to_string(n) + "\n";
        text += std::string(1 << 20, static_cast<char>('a' + n / 2 * 2)) + "\n";
      }
      write_file(place + "/lines.txt", text);
      arguments.push_back("lines.txt");
    }
  }
  RunOptions options{place, std::nullopt, false};
  options.limits = c.limits;
  if (one_at_a_time) options.environment["ZEMRA_JOBS"] = "1";
  Observed observed{run_zemra(arguments, options), snapshot(place)};
  return observed;
}

class Shortages : public ::testing::TestWithParam<ShortageCase> {};

TEST_P(Shortages, TheDefaultLeavesWhatOneWorkerLeaves) {
  const ShortageCase& c = GetParam();
  E2E_REQUIRE_POSIX("sets process limits and mounts");
  if (zemra_command().size() > 1) GTEST_SKIP() << "limits would bind the command's wrapper too";
  if (!c.limits.empty() && slowed_binary()) {
    GTEST_SKIP() << "the sanitizers need descriptors and memory of their own";
  }
  std::string skip;
  Observed one = run_case(c, true, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(one.result.signal, 0);
  EXPECT_NE(one.result.err.find(c.message), std::string::npos) << one.result.err;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Observed many = run_case(c, false, &skip);
    EXPECT_EQ(many.result.out, one.result.out);
    EXPECT_EQ(many.result.err, one.result.err);
    EXPECT_EQ(many.result.status, one.result.status);
    EXPECT_EQ(many.result.signal, one.result.signal);
    std::string differences = describe_differences(one.files, many.files);
    EXPECT_TRUE(differences.empty()) << "the default against one worker:\n" << differences;
  }
}

INSTANTIATE_TEST_SUITE_P(Shortages, Shortages, ::testing::ValuesIn(shortage_cases()),
                         [](const ::testing::TestParamInfo<ShortageCase>& info) {
                           return info.param.title;
                         });

// The threads a run starts, as strace sees them: each clone of a process that starts no
// other process is a thread.
int threads_started(const std::string& dir, const std::string& cpus,
                    const std::vector<std::string>& arguments) {
  RunOptions options{dir, std::nullopt, true};
  options.environment["ZEMRA_TEST_CORES"] = "";  // the cores of the mask, not the seam's
  std::string trace = dir + "/../clones";
  options.wrapper = {"taskset", "-c", cpus,  "strace", "-f",
                     "-qq",     "-o", trace, "-e",     "trace=clone,clone3"};
  RunResult result = run_zemra(arguments, options);
  EXPECT_EQ(result.status, 0);
  std::string log = read_file(trace);
  int clones = 0;
  for (size_t at = log.find("clone"); at != std::string::npos; at = log.find("clone", at + 1)) {
    ++clones;
  }
  return clones;
}

// The parts of a split wait, each with its descriptor, for the last to be made: under a
// limit on open files they are placed sooner, and every part that one part after another
// makes is made, with one worker and with several.
TEST(Shortages, SplitOfManyPartsUnderFewDescriptors) {
  E2E_REQUIRE_POSIX("sets process limits");
  if (zemra_command().size() > 1) GTEST_SKIP() << "limits would bind the command's wrapper too";
  if (slowed_binary()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i / 2 * 2 + (i % 7 == 0)) + "\n";
  TempDir unlimited;
  write_file(unlimited / "f", text);
  ASSERT_EQ(run_zemra({"-s30", "f"}, RunOptions{unlimited.path(), std::nullopt, false}).status, 0);
  const Files whole = snapshot(unlimited.path());
  ASSERT_GT(whole.size(), 20u) << "a split of many parts";
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("ZEMRA_JOBS=") + jobs);
    TempDir dir;
    write_file(dir / "f", text);
    RunOptions options{dir.path(), std::nullopt, false};
    options.limits = {{RLIMIT_NOFILE, 10}};
    options.environment["ZEMRA_JOBS"] = jobs;
    RunResult result = run_zemra({"-s30", "f"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(snapshot(dir.path()) == whole) << "the parts differ from an unlimited run's";
  }
}

TEST(Threads, NeverMoreThanTheCoresAllowed) {
  E2E_REQUIRE_POSIX("counts threads with strace");
  if (zemra_command().size() > 1) GTEST_SKIP() << "the wrapper would start threads of its own";
  if (slowed_binary()) GTEST_SKIP() << "the sanitizers start threads of their own";
  if (std::system("strace -V >/dev/null 2>&1 && taskset -V >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs strace and taskset";
  }
  if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs to pin to";
  for (const char* cpus : {"0", "0-1"}) {
    const int cores = std::string(cpus) == "0" ? 1 : 2;
    for (const std::vector<std::string>& switches : {std::vector<std::string>{}, {"-k"}, {"-s8"}}) {
      SCOPED_TRACE(std::string("taskset -c ") + cpus + (switches.empty() ? "" : " " + switches[0]));
      TempDir outer;
      std::string dir = outer / "files";
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      std::vector<std::string> arguments = switches;
      // Files of several blocks, and one whose parts are large enough to be made at once.
      for (int i = 0; i < 16; ++i) {
        write_file(dir + "/" + numbered_name(i), text_of(i, i == 0 ? 40 << 20 : 3 << 20));
        arguments.push_back(numbered_name(i));
      }
      EXPECT_LE(threads_started(dir, cpus, arguments), cores);
    }
  }
}

}  // namespace
}  // namespace zemra::e2e
