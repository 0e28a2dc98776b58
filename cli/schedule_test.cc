#include "cli/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"
#include "tests/capturing_console.h"
#include "tests/memory_file_system.h"
#include "tests/run_outcome.h"
#include "tests/test_time.h"
#include "tests/threads_for_test.h"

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

TEST(Schedule, WorkersWithinTheDescriptors) {
  struct Case {
    int workers;
    uint64_t descriptors;
    unsigned threads;
    int within;
  };
  const uint64_t per_worker = window_for(1) * DESCRIPTORS_PER_FILE;
  // Beyond the standard three: the libraries' few, outputs waiting with theirs, and files
  // placed with what they still hold.
  const uint64_t spare = 8 + OUTPUTS_WAITING_OPEN_MAX + PLACED_DESCRIPTORS_MAX;
  const std::vector<Case> cases = {
      {8, UINT64_MAX, 8, 8},
      {8, 1000, 8, 8},
      {8, spare + 8 + 3 * per_worker, 8, 3},
      {8, spare + 8 + 3 * per_worker - 1, 8, 2},
      {8, 13, 2, 1},  // a descriptor limit of 16: one worker
      {8, 0, 2, 1},
      {1, 1000, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.descriptors) +
                 " descriptors");
    EXPECT_EQ(workers_within(c.workers, c.descriptors, c.threads), c.within);
  }
}

// What the jobs of one run_ordered call did, in order: "start i", "done i", "end i".
class JobLog {
 public:
  void add(const char* what, size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string(what) + " " + std::to_string(i));
    changed_.notify_all();
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged(event);
  }
  // Waits for `event`; the bound is far above any slowed run, so that a fault shows as a
  // failure rather than a hang.
  bool wait_for(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(scaled_seconds(300)),
                             [&] { return logged(event); });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  bool logged(const std::string& event) const {
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Index of `event` in `events`, or the size when it is not there.
size_t position(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// Jobs that wait for none run side by side: job 0 holds until jobs 1 to 3 have started,
// which only four workers at once can bring about; the jobs end in order.
TEST(Schedule, JobsThatWaitForNoneRunAtOnce) {
  ThreadsAllowedForTest allowed(4);
  JobLog log;
  bool all_met = true;
  auto work = [&](size_t i) {
    log.add("start", i);
    if (i == 0)
      all_met = log.wait_for("start 1") && log.wait_for("start 2") && log.wait_for("start 3");
  };
  std::vector<size_t> ended;
  auto end = [&](size_t i) {
    ended.push_back(i);
    return true;
  };
  EXPECT_EQ(run_ordered({{}, {}, {}, {}}, 4, 1, work, end), 4u);
  EXPECT_TRUE(all_met);
  EXPECT_EQ(ended, (std::vector<size_t>{0, 1, 2, 3}));
}

// A job starts only once the jobs it waits for have ended, and the others go past it: job
// 0 holds until job 2, which waits for nothing, has started. No job starts more than the
// window ahead of the first not ended.
TEST(Schedule, JobsWaitForTheirWaitsAndTheWindow) {
  ThreadsAllowedForTest allowed(4);
  const std::vector<std::vector<size_t>> waits = {{}, {0}, {}, {2}, {1}, {1, 4}, {}, {}, {}, {}};
  JobLog log;
  auto work = [&](size_t i) {
    log.add("start", i);
    if (i == 0) log.wait_for("start 2");
    log.add("done", i);
  };
  auto end = [&](size_t i) {
    EXPECT_TRUE(log.has("done " + std::to_string(i))) << "job " << i << " ended before its work";
    log.add("end", i);
    return true;
  };
  const int workers = 2;
  EXPECT_EQ(run_ordered(waits, workers, 1, work, end), waits.size());
  std::vector<std::string> events = log.events();
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    size_t start = position(events, "start " + std::to_string(i));
    ASSERT_LT(start, events.size());
    for (size_t earlier : waits[i])
      EXPECT_LT(position(events, "end " + std::to_string(earlier)), start);
    // The window: job i starts after job i - window has ended.
    if (i >= window_for(workers)) {
      EXPECT_LT(position(events, "end " + std::to_string(i - window_for(workers))), start);
    }
    if (i > 0) {
      EXPECT_LT(position(events, "end " + std::to_string(i - 1)),
                position(events, "end " + std::to_string(i)));
    }
  }
}

// An end that refuses stops the run there: no job starts after it, the jobs running finish
// their work before run_ordered returns, and the jobs after it are not ended.
TEST(Schedule, AnEndThatRefusesStopsTheRun) {
  ThreadsAllowedForTest allowed(4);
  std::atomic<int> running{0};
  JobLog log;
  auto work = [&](size_t i) {
    ++running;
    log.add("start", i);
    --running;
  };
  std::vector<size_t> ended;
  bool stopped = false;
  auto end = [&](size_t i) {
    ended.push_back(i);
    stopped = i == 2;
    return !stopped;
  };
  EXPECT_EQ(run_ordered(std::vector<std::vector<size_t>>(40), 4, 1, work, end), 2u);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(ended, (std::vector<size_t>{0, 1, 2}));
  // Within the window of the first job not ended.
  for (const std::string& event : log.events()) {
    EXPECT_LT(std::stoul(event.substr(6)), 3 + window_for(4)) << event;
  }
}

// The outputs jobs hold from their start to their end stay within the most that may wait:
// with 16 places each, four jobs at once and never a fifth, though eight workers and a
// window of sixteen would allow more. Job 0 holds until jobs 1 to 3 have started, so four
// fit; a job with more places than the most runs nowhere, and the caller does it alone.
TEST(Schedule, WaitingOutputsStayWithinTheMost) {
  ThreadsAllowedForTest allowed(8);
  constexpr uint64_t PLACES = OUTPUTS_WAITING_OPEN_MAX / 4;
  std::mutex mutex;
  size_t holding = 0;  // jobs started and not ended
  size_t most = 0;
  JobLog log;
  bool all_met = true;
  auto work = [&](size_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      most = std::max(most, ++holding);
    }
    log.add("start", i);
    if (i == 0)
      all_met = log.wait_for("start 1") && log.wait_for("start 2") && log.wait_for("start 3");
  };
  auto end = [&](size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    --holding;
    return true;
  };
  const std::vector<std::vector<size_t>> waits(40);
  EXPECT_EQ(run_ordered(waits, 8, PLACES, work, end), waits.size());
  EXPECT_TRUE(all_met);
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(run_ordered(waits, 8, OUTPUTS_WAITING_OPEN_MAX + 1, work, end), 0u);
  EXPECT_EQ(log.events().size(), waits.size());
}

// With fewer than two threads to be had, nothing runs: the caller does the files alone.
TEST(Schedule, NoThreadsAndNoJobs) {
  std::vector<size_t> done;
  auto work = [&](size_t i) { done.push_back(i); };
  auto end = [](size_t) { return true; };
  {
    ThreadsAllowedForTest allowed(1);
    EXPECT_EQ(run_ordered({{}, {}, {1}}, 8, 1, work, end), 0u);
  }
  ThreadsAllowedForTest allowed(8);
  EXPECT_EQ(run_ordered({}, 8, 1, work, end), 0u);
  EXPECT_EQ(run_ordered({{}, {}, {1}}, 1, 1, work, end), 0u);
  EXPECT_TRUE(done.empty());
}

// What the storage of a run is short of.
struct Shortage {
  uint64_t space = UINT64_MAX;
  int64_t open_limit = -1;
};

Outcome run_on(std::vector<std::string> arguments, int workers, Shortage shortage = {}) {
  MemoryFileSystem fs;
  fs.space = shortage.space;
  fs.open_limit = shortage.open_limit;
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
  return run_for_outcome(arguments, &fs, workers);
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
  ThreadsAllowedForTest allowed(8);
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

// A storage that runs short while files are done side by side: a disk that fills part-way
// and a limit on the files open at once. Whatever the workers did beside each other, the
// run leaves what one worker leaves, and each is tried several times over.
TEST(Schedule, ShortagesGiveTheOutcomeOfOne) {
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(numbered(i));
  uint64_t stored = 0;
  for (int i = 0; i < 30; ++i) stored += 2 * numbered(i).size() + 4;
  stored += 5 + 5 + 8;  // "a", "a.zem" and a.zem's old bytes
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    Shortage shortage;
  };
  const std::vector<Case> cases = {
      // Room for one result of f0 to f9 at a time, and for none of f10 to f29.
      {"in place, the disk is all but full", {}, {stored + 5, -1}},
      {"-k, the disk fills", {"-k"}, {stored + 40, -1}},
      {"-s3, the disk fills", {"-s3"}, {stored + 40, -1}},
      {"in place, two files open at once", {}, {UINT64_MAX, 2}},
      {"-k, two files open at once", {"-k"}, {UINT64_MAX, 2}},
      {"-s3, two files open at once", {"-s3"}, {UINT64_MAX, 2}},
  };
  ThreadsAllowedForTest allowed(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments = many;
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    Outcome one = run_on(arguments, 1, c.shortage);
    for (int round = 0; round < 5; ++round) {
      Outcome eight = run_on(arguments, 8, c.shortage);
      EXPECT_EQ(eight.status, one.status);
      EXPECT_EQ(eight.out, one.out);
      EXPECT_EQ(eight.err, one.err);
      EXPECT_EQ(eight.files, one.files);
    }
    // The shortage is met by one worker too, or runs of many would not be tested by it.
    if (c.shortage.space != UINT64_MAX) {
      EXPECT_NE(one.err.find("No space"), std::string::npos);
    }
  }
}

// A file system over another that counts the outputs closed and waiting for their commit,
// and holds the open of one input until as many wait as asked: the first file of a run is
// held while the workers run ahead of it as far as they may.
class WaitingOutputs : public FileSystem {
 public:
  WaitingOutputs(FileSystem* base, std::string held, int release_at)
      : base_(base), held_(std::move(held)), release_at_(release_at) {}

  LineEndRule line_end_rule() const override { return base_->line_end_rule(); }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override {
    if (name == held_) {
      std::unique_lock<std::mutex> lock(mutex_);
      released_ = changed_.wait_for(lock, std::chrono::seconds(scaled_seconds(300)),
                                    [&] { return waiting_ >= release_at_; });
    }
    return base_->open_read(name, file);
  }
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override {
    std::unique_ptr<WritableFile> made;
    Status status = base_->create_output(request, source, &made);
    if (status.is_ok()) *file = std::make_unique<Counted>(std::move(made), this);
    return status;
  }
  Status file_identity(const std::string& name, FileIdentity* id) override {
    return base_->file_identity(name, id);
  }

  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  bool released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  // An output that counts among the waiting from its close to its commit or its end.
  class Counted : public WritableFile {
   public:
    Counted(std::unique_ptr<WritableFile> file, WaitingOutputs* owner)
        : file_(std::move(file)), owner_(owner) {}
    ~Counted() override { stop_waiting(); }
    Status append(std::string_view data) override { return file_->append(data); }
    Status sync() override { return file_->sync(); }
    Status sync_directory() override { return file_->sync_directory(); }
    Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
      return file_->read_at(offset, buffer, size, got);
    }
    Status close() override {
      Status status = file_->close();
      if (status.is_ok() && !waiting_) {
        waiting_ = true;
        owner_->count(+1);
      }
      return status;
    }
    CommitStatus commit() override {
      stop_waiting();
      return file_->commit();
    }

   private:
    void stop_waiting() {
      if (waiting_) owner_->count(-1);
      waiting_ = false;
    }
    std::unique_ptr<WritableFile> file_;
    WaitingOutputs* owner_;
    bool waiting_ = false;
  };

  void count(int change) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ += change;
    most_ = std::max(most_, waiting_);
    changed_.notify_all();
  }

  FileSystem* base_;
  const std::string held_;
  const int release_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int most_ = 0;
  bool released_ = false;
};

// The first file is held while the others run ahead: the outputs that wait for their turn
// reach the most that may wait, less the first file's share, and never pass it, whether
// each file holds eight parts or one (-k with forty workers, whose window of 80 files would
// allow more). The run still gives the outcome of one worker.
TEST(Schedule, OutputsWaitingBehindAHeldFileStayWithinTheMost) {
  struct Row {
    const char* label;
    const char* mode;
    int workers;
    int waiting;  // while the first file is held
  };
  const int most = OUTPUTS_WAITING_OPEN_MAX;
  // 64 lines, two of each: eight parts with -s8.
  std::string text;
  for (int line = 0; line < 64; ++line) text += "line " + std::to_string(line / 2) + "\n";
  constexpr int FILES = 80;
  for (const Row& row :
       {Row{"-s8, 8 workers", "-s8", 8, most - 8}, Row{"-k, 40 workers", "-k", 40, most - 1}}) {
    SCOPED_TRACE(row.label);
    ThreadsAllowedForTest allowed(static_cast<unsigned>(row.workers));
    std::vector<std::string> arguments{row.mode};
    for (int i = 0; i < FILES; ++i) arguments.push_back(numbered(i));
    // The last named is the first done.
    auto run_files = [&](int workers, bool hold_first) {
      MemoryFileSystem memory;
      for (int i = 0; i < FILES; ++i) memory.files[numbered(i)] = text;
      WaitingOutputs counted(&memory, numbered(FILES - 1), row.waiting);
      CapturingConsole console;
      FileSystem* fs = hold_first ? static_cast<FileSystem*>(&counted) : &memory;
      int status = run(arguments, true, fs, &console, workers);
      if (hold_first) {
        EXPECT_TRUE(counted.released()) << "the workers never ran ahead of the held file";
        EXPECT_GE(counted.most(), row.waiting);
        EXPECT_LE(counted.most(), most);
      }
      return Outcome{status, console.out_text, console.err_text, memory.files};
    };
    Outcome one = run_files(1, false);
    Outcome many = run_files(row.workers, true);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.files, one.files);
  }
}

}  // namespace

}  // namespace zemra
