// Many files in one run: eight workers give what one gives, byte for byte, in the files,
// on standard output and error, and in the status, whatever meets among the names and
// whatever fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

constexpr int MANY = 40;

std::string many_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "m%02d", i);
  return name;
}

// Lines with runs of repeats, different for each file; some files are large enough to
// take more than one write block.
std::string many_text(int i) {
  std::string text;
  size_t lines = i % 8 == 0 ? 150000 : 2000;
  char line[64];
  for (size_t n = 0; n < lines; ++n) {
    std::snprintf(line, sizeof line, "file %d line %zu\n", i, n / (1 + (n + i) % 3));
    text += line;
  }
  return text;
}

struct ParallelCase {
  std::string title;
  // Placed among the many files: `before` ahead of them, `after` behind them.
  std::vector<std::string> before;
  std::vector<std::string> after;
  // Makes the case's own files in the run's directory; false skips the case.
  std::function<bool(const std::string& dir, std::string* why)> setup;
  // A message the run must print, so that the comparison covers it.
  std::string message = "";
  int status = 0;
  bool posix_only = false;
  // A directory of the run's that becomes a 1 MiB tmpfs before the set-up.
  const char* tmpfs = nullptr;
};

void PrintTo(const ParallelCase& c, std::ostream* os) {
  *os << c.title;
}

// The file that the cases name in several ways: large enough that a file started beside
// it, rather than after it, would find it unfinished.
bool make_a(const std::string& dir, std::string*) {
  write_file(dir + "/a", many_text(64));
  return true;
}

std::vector<ParallelCase> parallel_cases() {
  auto linked = [](const std::string& dir, std::string* why) {
    make_a(dir, why);
    return ::link((dir + "/a").c_str(), (dir + "/hard").c_str()) == 0 &&
           ::symlink("a", (dir + "/soft").c_str()) == 0;
  };
  auto failing = [](const std::string& dir, std::string* why) {
    make_a(dir, why);
    // Reading a process's memory at offset 0 fails: a read error halfway through a run.
    return ::symlink("/proc/self/mem", (dir + "/mem").c_str()) == 0;
  };
  auto full_disk = [](const std::string& dir, std::string*) {
    // The file fills the 1 MiB tmpfs so far that its output no longer fits; the others are
    // on another file system, so whichever runs beside it, only it fails. Its first line
    // is dropped, so that in place too its result is written.
    write_file(dir + "/full/f", "F\nF\n" + distinct_lines(600 << 10));
    return true;
  };
  return {
      {"in_place", {}, {}, make_a},
      {"keep", {"-k"}, {}, make_a},
      {"split", {"-s3"}, {}, make_a},
      {"same_name_twice", {"a"}, {"a", "m03", "a"}, make_a},
      // Files are processed last named first: here a.zem before a, then a before a.zem.
      {"zem_of_another_first", {"-k"}, {"a", "a.zem"}, make_a, "Failed to open file a.zem\n"},
      {"zem_of_another_last", {"-k", "a"}, {"a.zem", "a"}, make_a},
      {"zem_in_place", {"a.zem"}, {"a.zem", "a"}, make_a},
      {"part_of_another", {"-s2", "a.0", "a"}, {"a.1", "a"}, make_a},
      {"part_of_another_first", {"-s2"}, {"a", "a.0"}, make_a, "Failed to open file a.0\n"},
      {"hard_and_symbolic_link", {"soft"}, {"hard", "a"}, linked, "", 0, true},
      {"hard_and_symbolic_link_keep", {"-k", "soft", "a"}, {"hard"}, linked, "", 0, true},
      {"missing_file", {"missing"}, {"m05", "missing"}, make_a, "Failed to open file missing\n"},
      {"read_error", {"-k", "mem"}, {"m00"}, failing, "Failed to read file mem: ", 1, true},
      // A link at the output's name is replaced, never written through: the write error
      // comes from a full disk, beside the input.
      {"write_error",
       {"-k"},
       {"full/f"},
       full_disk,
       "Failed to write file full/f.zem: No space left on device\n",
       1,
       true,
       "full"},
      {"full_disk",
       {"full/f"},
       {},
       full_disk,
       "Failed to write file full/f.zem: No space left on device\n",
       1,
       true,
       "full"},
  };
}

struct Observed {
  RunResult result;
  Files files;
};

class Parallel : public ::testing::TestWithParam<ParallelCase> {};

TEST_P(Parallel, EightWorkersGiveTheOutcomeOfOne) {
  const ParallelCase& c = GetParam();
  if (c.posix_only) E2E_REQUIRE_POSIX("makes links, devices or mounts");
  std::vector<std::string> arguments = c.before;
  for (int i = 0; i < MANY; ++i) arguments.push_back(many_name(i));
  arguments.insert(arguments.end(), c.after.begin(), c.after.end());
  std::vector<Observed> observed;
  for (const char* jobs : {"1", "8"}) {
    TempDir dir;
    for (int i = 0; i < MANY; ++i) write_file(dir / many_name(i), many_text(i));
    std::optional<TmpfsMount> tmpfs;
    if (c.tmpfs != nullptr) {
      ASSERT_EQ(::mkdir((dir / c.tmpfs).c_str(), 0755), 0);
      tmpfs.emplace(dir / c.tmpfs, "1m");
      if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << tmpfs->error() << ")";
    }
    std::string why;
    if (!c.setup(dir.path(), &why)) GTEST_SKIP() << why;
    RunOptions options{dir.path(), std::nullopt, false};
    options.environment["ZEMRA_JOBS"] = jobs;
    observed.push_back(Observed{run_zemra(arguments, options), snapshot(dir.path())});
  }
  const RunResult& one = observed[0].result;
  const RunResult& eight = observed[1].result;
  EXPECT_EQ(one.signal, 0);
  EXPECT_EQ(one.status, c.status);
  EXPECT_NE(one.err.find(c.message), std::string::npos) << one.err;
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(eight.err, one.err);
  EXPECT_EQ(eight.status, one.status);
  EXPECT_EQ(eight.signal, one.signal);
  std::string differences = describe_differences(observed[0].files, observed[1].files);
  EXPECT_TRUE(differences.empty()) << "eight workers against one:\n" << differences;
}

INSTANTIATE_TEST_SUITE_P(Parallel, Parallel, ::testing::ValuesIn(parallel_cases()),
                         [](const ::testing::TestParamInfo<ParallelCase>& info) {
                           return info.param.title;
                         });

}  // namespace
}  // namespace zemra::e2e
