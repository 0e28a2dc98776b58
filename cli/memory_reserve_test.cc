#include "cli/memory_reserve.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"
#include "tests/memory_file_system.h"
#include "tests/run_outcome.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// Each piece lets one block be had; past the last, and with no reserve held, the run ends
// as it does one file at a time.
TEST(MemoryReserve, PiecesGoOneByOneAndThenTheRunEnds) {
  EXPECT_EXIT(on_memory_exhausted(), testing::ExitedWithCode(1),
              "^zemra: Cannot allocate memory\n$");
  EXPECT_EXIT(
      {
        MemoryReserve reserve;
        if (reserve.ran_short()) std::abort();
        for (int i = 0; i < MEMORY_RESERVE_PIECES; ++i) on_memory_exhausted();
        if (!reserve.ran_short()) std::abort();
        on_memory_exhausted();
      },
      testing::ExitedWithCode(1), "^zemra: Cannot allocate memory\n$");
}
#endif

TEST(MemoryReserve, AFreshReserveHasNotRunShort) {
  {
    MemoryReserve reserve;
    on_memory_exhausted();
    EXPECT_TRUE(reserve.ran_short());
  }
  MemoryReserve next;
  EXPECT_FALSE(next.ran_short());
}

// The in-memory file system, where opening one chosen file is a block the bookkeeping
// cannot have, the first time that file is opened: as operator new would meet it.
class ShortOnOpen : public MemoryFileSystem {
 public:
  std::string short_on;
  std::mutex mutex;
  int met = 0;
  std::thread::id last_opened_on;  // the thread that opened `short_on` last

  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override {
    if (name == short_on) {
      std::lock_guard<std::mutex> lock(mutex);
      if (++met == 1) on_memory_exhausted();
      last_opened_on = std::this_thread::get_id();
    }
    return MemoryFileSystem::open_read(name, file);
  }
};

Outcome run_short_on(const std::vector<std::string>& arguments, int workers,
                     const std::string& short_on) {
  ShortOnOpen fs;
  fs.short_on = short_on;
  for (int i = 0; i < 24; ++i) {
    std::string name = numbered(i);
    fs.files[name] = name + "\n" + name + "\nz\nz\n";
  }
  fs.refuse_open.insert("f3");
  Outcome outcome = run_for_outcome(arguments, &fs, workers);
  if (!short_on.empty()) {
    // The file that met the shortage was done again, alone, on the run's own thread.
    EXPECT_EQ(fs.met, 2);
    EXPECT_EQ(fs.last_opened_on, std::this_thread::get_id());
  }
  return outcome;
}

// While files are done side by side, a block the bookkeeping cannot have is a shortage:
// the run goes on one file at a time from the first file not ended, and leaves what a run
// one file at a time leaves, rather than ending.
TEST(MemoryReserve, BookkeepingShortWhileWorkersRunGoesOnAlone) {
  ThreadsAllowedForTest allowed(8);
  for (const char* mode : {"", "-k", "-s2"}) {
    std::vector<std::string> arguments;
    if (*mode != '\0') arguments.push_back(mode);
    for (int i = 0; i < 24; ++i) arguments.push_back(numbered(i));
    SCOPED_TRACE(std::string("mode ") + mode);
    Outcome one = run_short_on(arguments, 1, "");
    // The first file done, one in the middle and the last.
    for (const char* short_on : {"f23", "f12", "f0"}) {
      SCOPED_TRACE(std::string("short on opening ") + short_on);
      Outcome eight = run_short_on(arguments, 8, short_on);
      EXPECT_EQ(eight.status, one.status);
      EXPECT_EQ(eight.out, one.out);
      EXPECT_EQ(eight.err, one.err);
      EXPECT_EQ(eight.files, one.files);
    }
    EXPECT_NE(one.err.find("Failed to open file f3\n"), std::string::npos);
  }
}

}  // namespace

}  // namespace zemra
