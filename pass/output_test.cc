#include "pass/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/test_time.h"
#include "tests/threads_for_test.h"

namespace zemra {
namespace {

// What a GatedFile was given, shared with the test. One append, `hold_at`, waits until
// the test opens the gate; `fail_at` fails.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int hold_at = -1;
  int fail_at = -1;
  int started = 0;  // appends begun
  bool holding = false;
  bool open = false;
  bool timed_out = false;
  std::string written;

  // Waits until the held append has begun.
  void wait_holding() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return holding; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits until `size` bytes are written, at most a bounded while: false when they were not.
  bool wait_written(size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(scaled_seconds(20)),
                            [&] { return written.size() >= size; });
  }
};

class GatedFile : public WritableFile {
 public:
  explicit GatedFile(Gate* gate) : gate_(gate) {}
  Status append(std::string_view data) override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    int index = gate_->started++;
    if (index == gate_->hold_at) {
      gate_->holding = true;
      gate_->changed.notify_all();
      // Only a caller that waits for this write before it goes on keeps the gate shut:
      // the bound turns that hang into a failure.
      auto bound = std::chrono::seconds(scaled_seconds(20));
      gate_->timed_out = !gate_->changed.wait_for(lock, bound, [this] { return gate_->open; });
    }
    if (index == gate_->fail_at) return Status::error("No space left on device");
    gate_->written.append(data);
    gate_->changed.notify_all();
    return Status::ok();
  }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    std::string_view written = gate_->written;
    *got = offset >= written.size() ? 0 : std::min<size_t>(size, written.size() - offset);
    if (*got != 0) std::memcpy(buffer, written.data() + offset, *got);
    return Status::ok();
  }
  Status sync() override { return Status::ok(); }
  Status sync_directory() override { return Status::ok(); }
  Status close() override { return Status::ok(); }
  CommitStatus commit() override { return CommitStatus{}; }

 private:
  Gate* gate_;
};

constexpr size_t SMALL_BLOCKS = 2 * Output::WRITE_BLOCK_SIZE / Output::FIRST_BLOCK_SIZE;

// Starts `output` on a gated file and takes it past its small blocks, so that the next
// full block goes to the writer's thread: returns the bytes appended.
std::string start_past_small_blocks(Output* output, Gate* gate) {
  EXPECT_TRUE(output->start(std::make_unique<GatedFile>(gate), "out"));
  std::string small(2 * Output::WRITE_BLOCK_SIZE, 's');
  EXPECT_TRUE(output->append(small));
  return small;
}

// Full blocks of their own bytes each, 'a', 'b', ...
std::string full_block(int index) {
  return std::string(Output::WRITE_BLOCK_SIZE, static_cast<char>('a' + index));
}

// While the writer's thread is held in one write, the next full blocks are gathered and
// handed out without waiting for it; they are written in order once it goes on.
TEST(OutputQueue, BlocksQueueBehindAWriteInProgress) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  gate.hold_at = SMALL_BLOCKS;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  // The first full block goes out when the second is appended, the second when the
  // third is; the third is gathered in the last buffer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(output.append(full_block(i)));
    expected += full_block(i);
  }
  gate.wait_holding();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    EXPECT_EQ(gate.written, expected.substr(0, 2 * Output::WRITE_BLOCK_SIZE));
  }
  gate.open_gate();
  ASSERT_TRUE(output.append("tail\n"));
  expected += "tail\n";
  ASSERT_TRUE(output.finish(false, 0));
  EXPECT_FALSE(gate.timed_out);
  EXPECT_EQ(gate.written, expected);
}

// A write that fails ends the output: the blocks queued behind it are never written, and
// the failure comes back by the end.
TEST(OutputQueue, AFailedWriteDropsTheBlocksQueuedBehindIt) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  gate.hold_at = SMALL_BLOCKS;
  gate.fail_at = SMALL_BLOCKS;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(output.append(full_block(i)));
  gate.wait_holding();
  gate.open_gate();
  EXPECT_FALSE(output.finish(false, 0));
  EXPECT_EQ(output.error().reason(), "No space left on device");
  EXPECT_FALSE(output.append("more\n"));
  EXPECT_FALSE(gate.timed_out);
  EXPECT_EQ(gate.written, expected);
}

// What was appended reads back whole wherever it waits (written, queued for the writer's
// thread, or still gathered in the block being filled), and the output goes on after it
// as before.
TEST(OutputQueue, ReadsBackWhatWasAppended) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(output.append(full_block(i)));
    expected += full_block(i);
  }
  ASSERT_TRUE(output.append("gathered"));
  expected += "gathered";
  ASSERT_EQ(output.position(), expected.size());
  const size_t small_end = 2 * Output::WRITE_BLOCK_SIZE;
  for (size_t at : {size_t{0}, small_end - 3, small_end + Output::WRITE_BLOCK_SIZE - 1,
                    expected.size() - 8, expected.size() - 1}) {
    SCOPED_TRACE(at);
    char buffer[16];
    size_t size = std::min(sizeof buffer, expected.size() - at);
    size_t got = 0;
    ASSERT_TRUE(output.read_back(at, buffer, size, &got));
    EXPECT_EQ(std::string(buffer, got), expected.substr(at, size));
  }
  ASSERT_TRUE(output.append("after\n"));
  expected += "after\n";
  ASSERT_TRUE(output.finish(false, 0));
  EXPECT_EQ(gate.written, expected);
}

// A side job runs on the writer's thread while the caller goes on: it sees what the caller
// did after handing it on, and the caller sees what it did once it is waited for.
TEST(OutputSideJob, RunsOnTheWritersThreadBesideTheCaller) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  std::mutex mutex;
  std::condition_variable changed;
  bool caller_went_on = false;
  bool saw_caller = false;
  std::thread::id job_thread;
  ASSERT_TRUE(output.start_side_job([&] {
    job_thread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    saw_caller = changed.wait_for(lock, std::chrono::seconds(scaled_seconds(20)),
                                  [&] { return caller_went_on; });
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    caller_went_on = true;
    changed.notify_all();
  }
  output.wait_side_job();
  EXPECT_TRUE(saw_caller) << "the side job ran before the caller went on";
  EXPECT_NE(job_thread, std::this_thread::get_id());
  ASSERT_TRUE(output.finish(false, 0));
  EXPECT_EQ(gate.written, expected);
}

// A block handed on just after a side job, while the writer lingers for more, is written
// with no side job after it and no settle to call it out.
TEST(OutputSideJob, ABlockHandedOnWhileTheWriterLingersIsWritten) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    ASSERT_TRUE(output.append(full_block(i)));  // gathered whole, not yet handed on
    expected += full_block(i);
    ASSERT_TRUE(output.start_side_job([] {}));
    output.wait_side_job();
    ASSERT_TRUE(output.hand_on_block());
    EXPECT_TRUE(gate.wait_written(expected.size())) << "the block waits in the queue";
  }
  ASSERT_TRUE(output.finish(false, 0));
  EXPECT_EQ(gate.written, expected);
}

// A side job handed on while the writer is held in one write and another block waits in
// the queue runs as soon as that write ends, ahead of the waiting block; then the blocks
// go out in order.
TEST(OutputSideJob, GoesAheadOfTheBlocksQueued) {
  ThreadsAllowedForTest threads(2);
  Gate gate;
  gate.hold_at = SMALL_BLOCKS;
  Output output;
  std::string expected = start_past_small_blocks(&output, &gate);
  const size_t before_blocks = expected.size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(output.append(full_block(i)));
    expected += full_block(i);
  }
  gate.wait_holding();
  size_t written_at_job = 0;
  ASSERT_TRUE(output.start_side_job([&] {
    std::lock_guard<std::mutex> lock(gate.mutex);
    written_at_job = gate.written.size();
  }));
  gate.open_gate();
  output.wait_side_job();
  EXPECT_EQ(written_at_job, before_blocks + Output::WRITE_BLOCK_SIZE);
  ASSERT_TRUE(output.finish(false, 0));
  EXPECT_FALSE(gate.timed_out);
  EXPECT_EQ(gate.written, expected);
}

// Without a thread for the writer, or after a write failed, a side job is refused and
// nothing of it runs: the caller does the work itself. The output goes on as before.
TEST(OutputSideJob, RefusedWithoutAThreadOrAfterAFailedWrite) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "a write failed" : "no thread");
    ThreadsAllowedForTest threads(failed ? 2 : 1);
    Gate gate;
    if (failed) gate.fail_at = SMALL_BLOCKS;
    Output output;
    std::string expected = start_past_small_blocks(&output, &gate);
    ASSERT_TRUE(output.append(full_block(0)));
    ASSERT_TRUE(output.hand_on_block());
    expected += full_block(0);
    EXPECT_EQ(output.settle(), !failed);
    bool ran = false;
    EXPECT_FALSE(output.start_side_job([&] { ran = true; }));
    output.wait_side_job();
    EXPECT_FALSE(ran);
    EXPECT_EQ(output.finish(false, 0), !failed);
    if (failed) {
      EXPECT_EQ(output.error().reason(), "No space left on device");
      expected.resize(expected.size() - Output::WRITE_BLOCK_SIZE);
    }
    EXPECT_EQ(gate.written, expected);
  }
}

}  // namespace
}  // namespace zemra
