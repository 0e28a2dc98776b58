// Runs under a limit on the number of processes, where no second thread can be created:
// the pass does its work on one thread, with the same results.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

// Several MiB of lines with runs of repeats: more than one write block and a pre-count
// long enough to read ahead, so every place that would use a second thread is reached.
std::string several_mib() {
  std::string text;
  for (int i = 0; text.size() < (5u << 20); ++i) {
    std::string line = "entry " + std::to_string(i / 3) + " of a log that repeats itself\n";
    text += line;
  }
  return text;
}

// Turns off LeakSanitizer's check in the runs started while it lives: at exit it stops the
// process's threads from a thread of its own, which the limit forbids. The unlimited runs
// keep the check; other builds ignore the setting.
class NoLeakCheck {
 public:
  NoLeakCheck() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) saved_ = options;
    std::string changed = saved_.value_or("") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", changed.c_str(), 1);
  }
  ~NoLeakCheck() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  NoLeakCheck(const NoLeakCheck&) = delete;
  NoLeakCheck& operator=(const NoLeakCheck&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(Limits, NoSecondThreadGivesTheSameResults) {
  E2E_REQUIRE_POSIX("needs RLIMIT_NPROC");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  // A user id no other process has, so that the limit of one process leaves no room for
  // a thread whatever else runs on the machine.
  const User user{static_cast<uid_t>(61000 + ::getpid() % 1000), 65534};
  const std::string input = several_mib();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-k", "f"}, {"f"}, {"-s2", "f"}, {"-k", "h", "f", "g", "f"}}) {
    SCOPED_TRACE(arguments[0]);
    RunResult results[2];
    Files files[2];
    for (int limited = 0; limited < 2; ++limited) {
      TempDir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
      write_file(dir / "f", input);
      // Many files: no worker thread either, and the files are done one at a time.
      write_file(dir / "g", "G\nG\n");
      write_file(dir / "h", input.substr(0, 100000));
      RunOptions options{dir.path(), user, false};
      std::optional<NoLeakCheck> no_leak_check;
      if (limited == 1) {
        options.process_limit = 1;
        no_leak_check.emplace();
      }
      results[limited] = run_zemra(arguments, options);
      files[limited] = snapshot(dir.path());
    }
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(results[1].signal, 0);
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
    EXPECT_EQ(describe_differences(files[0], files[1]), "");
  }
}

}  // namespace
}  // namespace zemra::e2e
