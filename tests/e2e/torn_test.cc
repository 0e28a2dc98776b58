// Results beside the input (-k, -sN) are placed only from an input that is as it was read.
// The overlap of a change with the read is made by construction: strace stops zemra at its
// 10th or 20th read, within the input's first small blocks, the test changes the file, and
// zemra goes on reading the rest of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

// Lines of two forms of one size, each line twice: a file rewritten from one form to the
// other has every line changed.
struct Text {
  std::string input;
  std::string result;
};

Text doubled(const char* word, size_t bytes) {
  Text text;
  char line[64];
  for (size_t i = 0; text.input.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "%s record %09zu\n", word, i);
    text.input += line;
    text.input += line;
    text.result += line;
  }
  return text;
}

// Whether the trace shows a read that gave bytes after the stop: the change came mid-read.
bool read_after_stop(const std::string& trace) {
  std::ifstream in(trace);
  bool stopped = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(STOP_LINE) != std::string::npos) stopped = true;
    if (stopped && line.find(" read(") != std::string::npos &&
        line.find(" = 0") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// How the file is changed while zemra is stopped.
enum class Change {
  kRewriteUnderLease,  // a writer that opens the file then, breaking the run's lease
  kRewriteHeldOpen,    // a writer that held it open from before, so no lease was granted
  kAppendHeldOpen,     // the same writer adds whole lines at the end
};

struct Overlap {
  std::vector<std::string> arguments;
  Change change;
  int stop_at = 20;  // the read zemra is stopped at, counting its every read call
};

std::string label(const Overlap& o) {
  const char* change = o.change == Change::kRewriteUnderLease ? "rewrite under a lease"
                       : o.change == Change::kRewriteHeldOpen ? "rewrite, writer held open"
                                                              : "append, writer held open";
  return o.arguments[0] + ", " + change + ", stopped at read " + std::to_string(o.stop_at);
}

// Every part joined, or the .zem file; empty names are missing ones.
std::string results(const std::string& dir, const Overlap& o, bool* any) {
  *any = false;
  std::vector<std::string> names;
  if (o.arguments[0] == "-k") {
    names.push_back("f.zem");
  } else {
    for (int part = 0; part < 8; ++part) names.push_back("f." + std::to_string(part));
  }
  std::string joined;
  for (const std::string& name : names) {
    struct stat info;
    if (::stat((dir + "/" + name).c_str(), &info) != 0) continue;
    *any = true;
    joined += read_file(dir + "/" + name);
  }
  return joined;
}

void run_overlap(const Overlap& o, const Text& before, const Text& after) {
  TempDir outer;
  const std::string dir = outer / "files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string f = dir + "/f";
  write_file(f, before.input);
  // Written long ago, so that the change's time differs however coarse the clock is.
  struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), long_ago, 0), 0);
  int held = o.change == Change::kRewriteUnderLease ? -1 : ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
  std::vector<std::string> arguments = o.arguments;
  arguments.push_back("f");
  StoppedRun run(arguments, RunOptions{dir, std::nullopt, false}, "read", o.stop_at);
  ASSERT_NE(run.pid(), 0) << "the run never stopped";
  std::thread writer;
  if (o.change == Change::kRewriteUnderLease) {
    writer = std::thread([&] {
      int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(::pwrite(fd, after.input.data(), after.input.size(), 0),
                static_cast<ssize_t>(after.input.size()));
      ::close(fd);
    });
    // The writer's open waits for the stopped run to let its lease go.
    while (!lease_break_pending(f)) std::this_thread::yield();
  } else if (o.change == Change::kRewriteHeldOpen) {
    ASSERT_EQ(::pwrite(held, after.input.data(), after.input.size(), 0),
              static_cast<ssize_t>(after.input.size()));
  } else {
    ASSERT_EQ(::pwrite(held, "appended line\n", 14, static_cast<off_t>(before.input.size())), 14);
  }
  ASSERT_TRUE(run.resume());
  const RunResult ended = run.finish();
  if (writer.joinable()) writer.join();
  if (held >= 0) ::close(held);
  EXPECT_TRUE(read_after_stop(run.trace())) << "the run read nothing after the change";
  bool any = false;
  std::string joined = results(dir, o, &any);
  if (o.change == Change::kRewriteUnderLease && ended.status == 0) {
    // The broken lease sent the run through the file once more, hashed: it found the
    // new version whole.
    EXPECT_EQ(ended.err, "");
    EXPECT_TRUE(joined == after.result) << "the result has " << joined.size() << " bytes";
  } else if (o.change == Change::kAppendHeldOpen) {
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(ended.status, 0);
    EXPECT_TRUE(joined == before.result + "appended line\n")
        << "the result has " << joined.size() << " bytes";
  } else {
    EXPECT_EQ(ended.err, "Failed to read file f: File changed while it was read\n");
    EXPECT_EQ(ended.status, 1);
    EXPECT_FALSE(any) << "a result was placed, of " << joined.size() << " bytes";
    EXPECT_TRUE(read_file(f) == after.input);
  }
  for (const std::string& name : entry_names(dir)) {
    EXPECT_FALSE(is_temporary_name(name)) << "a temporary was left: " << name;
  }
}

// Eight runs whose input is rewritten, same size, while they read it, with -k and -s8, from
// writers that break the run's lease and from writers that kept it from being granted: none
// places a result of two versions. Without a lease nothing is placed; a broken lease sends
// the run through the file again, which places nothing or the new version whole. A writer
// that only adds whole lines leaves a result of the grown file.
TEST(Torn, NoResultFromAnInputRewrittenWhileItIsRead) {
  E2E_REQUIRE_POSIX("stops zemra with strace");
  if (zemra_command().size() > 1 || slowed_binary()) {
    GTEST_SKIP() << "strace must count the reads of zemra itself";
  }
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  const Text before = doubled("old", 8 << 20);
  const Text after = doubled("new", 8 << 20);
  ASSERT_EQ(before.input.size(), after.input.size());
  std::vector<Overlap> overlaps;
  for (const char* mode : {"-k", "-s8"}) {
    for (Change change : {Change::kRewriteUnderLease, Change::kRewriteHeldOpen}) {
      for (int stop_at : {10, 20}) overlaps.push_back({{mode}, change, stop_at});
    }
    overlaps.push_back({{mode}, Change::kAppendHeldOpen});
  }
  for (const Overlap& o : overlaps) {
    SCOPED_TRACE(label(o));
    run_overlap(o, before, after);
  }
}

}  // namespace
}  // namespace zemra::e2e
