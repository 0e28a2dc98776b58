#include "cli/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"
#include "tests/memory_file_system.h"
#include "tests/test_time.h"

namespace zemra {

namespace {

TEST(Schedule, WorkerCount) {
  struct Case {
    const char* setting;
    unsigned cores;
    int workers;
  };
  const std::vector<Case> cases = {
      {nullptr, 4, 4},
      {nullptr, 15, DEFAULT_WORKERS},
      {nullptr, 0, 1},
      {nullptr, 1, 1},
      {"1", 15, 1},
      {"3", 2, 3},
      {"12", 4, 12},
      {"64", 4, 64},
      {"65", 4, 64},
      {"99999999999999999999", 4, 64},
      {"007", 4, 7},
      // Not a plain number of 1 or more: the default.
      {"", 4, 4},
      {"0", 4, 4},
      {"-2", 4, 4},
      {"+2", 4, 4},
      {" 2", 4, 4},
      {"2 ", 4, 4},
      {"2x", 4, 4},
      {"two", 15, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting == nullptr ? "(unset)" : c.setting) + " with " +
                 std::to_string(c.cores) + " cores");
    EXPECT_EQ(worker_count(c.setting, c.cores), c.workers);
  }
}

// Jobs that wait for none run side by side: each holds until all four have started, which
// only four workers at once can bring about.
TEST(Schedule, JobsThatWaitForNoneRunAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool all_met = true;
  std::vector<size_t> told;
  auto work = [&](size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    // Bounded, so that a fault shows as a failure rather than a hang.
    if (!changed.wait_for(lock, std::chrono::seconds(scaled_seconds(60)),
                          [&] { return started == 4; })) {
      all_met = false;
    }
  };
  run_ordered({{}, {}, {}, {}}, 4, work, [&](size_t i) { told.push_back(i); });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(told, (std::vector<size_t>{0, 1, 2, 3}));
}

// A job starts only once the jobs it waits for have ended, and the others go past it: job
// 0 holds until job 2, which waits for nothing, has started; a job that starts too early
// finds an unfinished one it waits for.
TEST(Schedule, JobsWaitForTheirWaits) {
  const std::vector<std::vector<size_t>> waits = {{}, {0}, {}, {2}, {1}, {1, 4}};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> started(waits.size(), false);
  std::vector<bool> ended(waits.size(), false);
  std::vector<size_t> early;  // jobs that started before a job they wait for ended
  std::vector<size_t> told;
  bool told_too_soon = false;
  auto work = [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    started[i] = true;
    changed.notify_all();
    for (size_t earlier : waits[i]) {
      if (!ended[earlier]) early.push_back(i);
    }
    if (i == 0) {
      changed.wait_for(lock, std::chrono::seconds(scaled_seconds(60)), [&] { return started[2]; });
    }
    ended[i] = true;
  };
  auto tell = [&](size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!ended[i]) told_too_soon = true;
    told.push_back(i);
  };
  run_ordered(waits, 4, work, tell);
  EXPECT_TRUE(early.empty()) << "job " << early.front() << " started early";
  EXPECT_FALSE(told_too_soon);
  EXPECT_EQ(told, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ended, std::vector<bool>(waits.size(), true));
}

// A job asked to be done again runs a second time while no other job runs, before it is
// told: job 1 fails while the others run beside it (as on a disk they fill), and its second
// run, alone, is what is told.
TEST(Schedule, AJobDoneAgainRunsAlone) {
  std::mutex mutex;
  int running = 0;
  std::vector<int> runs(6, 0);
  std::vector<int> others_running(6, -1);  // during each job's last run
  auto work = [&](size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++running;
      ++runs[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex);
    others_running[i] = running - 1;
    --running;
  };
  std::vector<std::pair<size_t, int>> told;  // the job and its runs when told
  auto tell = [&](size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    told.emplace_back(i, runs[i]);
  };
  run_ordered(std::vector<std::vector<size_t>>(6), 4, work, tell, [](size_t i) { return i == 1; });
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 1, 1, 1, 1}));
  EXPECT_EQ(others_running[1], 0);
  ASSERT_EQ(told.size(), 6u);
  EXPECT_EQ(told[1], (std::pair<size_t, int>{1, 2}));
  // One worker: nothing ran beside the job, so it is not done again.
  std::fill(runs.begin(), runs.end(), 0);
  run_ordered(
      std::vector<std::vector<size_t>>(6), 1, work, [](size_t) {}, [](size_t i) { return i == 1; });
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST(Schedule, NoJobsAndOneWorker) {
  std::vector<size_t> done;
  run_ordered(
      {}, 8, [&](size_t i) { done.push_back(i); }, [](size_t) {});
  EXPECT_TRUE(done.empty());
  run_ordered(
      {{}, {}, {1}}, 1, [&](size_t i) { done.push_back(i); }, [](size_t) {});
  EXPECT_EQ(done, (std::vector<size_t>{0, 1, 2}));
}

// f0, f1, ...: built by appending, which GCC 12's -Wrestrict does not misread.
std::string numbered(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

class CapturingConsole : public Console {
 public:
  bool out(std::string_view text) override {
    out_text.append(text);
    return true;
  }
  bool err(std::string_view text) override {
    err_text.append(text);
    return true;
  }
  std::string out_text;
  std::string err_text;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

Outcome run_on(std::vector<std::string> arguments, int workers) {
  MemoryFileSystem fs;
  for (int i = 0; i < 30; ++i) {
    std::string name = numbered(i);
    fs.files[name] = name + "\n" + name + "\nz\n";
  }
  fs.files["a"] = "A\nA\nB\nB\nC\n";
  fs.files["a.zem"] = "old\nold\n";
  fs.links["hard"] = "a";
  fs.refuse_open.insert("f7");
  fs.refuse_create.insert("f9.zem");
  fs.refuse_create.insert("f11.1");
  CapturingConsole console;
  int status = run(arguments, true, &fs, &console, workers);
  EXPECT_EQ(fs.open_outputs, 0);
  return Outcome{status, console.out_text, console.err_text, fs.files};
}

// Whole runs over many files on one worker and on eight: the same files, messages (in
// the same order), summary and status, whatever meets among the names.
TEST(Schedule, ManyWorkersGiveTheOutcomeOfOne) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(numbered(i));
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments = many;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  const std::vector<std::vector<std::string>> runs = {
      with({}),
      with({"-k"}),
      with({"-s2"}),
      with({"a", "a", "missing", "a"}),
      with({"-k", "a.zem", "a", "a.zem"}),
      with({"-k", "a", "a.zem", "a"}),
      with({"-s2", "a.0", "a", "a.1", "a"}),
      with({"a", "hard", "f3"}),
  };
  for (const std::vector<std::string>& arguments : runs) {
    std::string label;
    for (size_t i = many.size(); i < arguments.size(); ++i) label += " " + arguments[i];
    SCOPED_TRACE("f0 ... f29" + label);
    Outcome one = run_on(arguments, 1);
    Outcome eight = run_on(arguments, 8);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_EQ(eight.files, one.files);
    // The failing files are among them, so the comparison covers their messages.
    EXPECT_NE(one.err.find("Failed to open file f7\n"), std::string::npos);
  }
}

}  // namespace

}  // namespace zemra
