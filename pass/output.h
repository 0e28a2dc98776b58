// The output of one pass, gathered into blocks and written behind the pass on a thread of the pool,
// which takes work of the pass's own between its writes when handed some.

#ifndef ZEMRA_PASS_OUTPUT_H_
#define ZEMRA_PASS_OUTPUT_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pass/background.h"
#include "pass/byte_buffer.h"
#include "pass/held_output.h"
#include "platform/file_system.h"
#include "platform/mutex.h"

#ifndef ZEMRA_WRITE_BLOCK_SIZE
#define ZEMRA_WRITE_BLOCK_SIZE (size_t{1} << 20)
#endif

namespace zemra {

// The output being written, gathered into blocks. Full blocks are written by a second
// thread while the pass fills the next one, so reading and scanning the input overlap
// with the kernel's work of writing. Up to QUEUED_BLOCKS - 1 full blocks wait for that
// thread, so that it goes from one to the next without waiting to be woken (which costs
// as much as a good part of a block's write on some machines). The first
// 2 * WRITE_BLOCK_SIZE bytes go in blocks of FIRST_BLOCK_SIZE written on the caller's
// thread, so a small output starts no thread and touches no more memory than a small
// block (unless the caller knows it is large: start_large_blocks). Once a write fails every later
// append is refused and the first failure is kept in error(); a failure may come to light a few
// blocks after the append that caused it, and never later than finish(). The writer's
// thread also runs side jobs the caller hands it (start_side_job), ahead of its writes.
class Output {
 public:
  // Bytes gathered before one write to the file (smaller in the fuzz build, so that
  // small inputs reach every path).
  static constexpr size_t WRITE_BLOCK_SIZE = ZEMRA_WRITE_BLOCK_SIZE;
  static constexpr size_t FIRST_BLOCK_SIZE = WRITE_BLOCK_SIZE / 8 > 0 ? WRITE_BLOCK_SIZE / 8 : 1;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Starts writing `file`, known by `name` in messages. Returns false when the buffers
  // cannot be had; error() then says why.
  bool start(std::unique_ptr<WritableFile> file, std::string name);

  // From now on every block is written on the caller's thread, for a caller that already
  // runs beside others of its kind and gains nothing from one more thread. Such a caller
  // writes a large output: the blocks after the first are WRITE_BLOCK_SIZE.
  void write_on_caller() { on_caller_ = true; }

  // From now on every block is FIRST_BLOCK_SIZE and written on the caller's thread, for a
  // caller whose output is too small for a second thread to pay (a piece larger than a
  // block still grows it, for the caller that needs the room).
  void keep_first_blocks() { grows_ = false; }
  // Gathers blocks of WRITE_BLOCK_SIZE from the first one on, written on the writer's
  // thread, for a caller whose output is known to be large; it keeps the small block when
  // memory for a large one ran out.
  void start_large_blocks() { (void)grow_blocks(); }

  // From now on, while `same()` holds, the output so far is `source`'s bytes from its start
  // (a result that may well be its input, in place): the blocks are not written but
  // dropped. Once it does not hold, when a block is handed on, those bytes are copied
  // from `source` by their offset before it, and the output goes on as any other; so an
  // output that stays the source until the end has had no write. Only for a source that
  // can be read by offset, and for an output that is never read back.
  void hold_while_same(ReadableFile* source, std::function<bool()> same) {
    source_ = source;
    same_ = std::move(same);
    holding_ = true;
  }

  // Whether the output is held as the source's own bytes (see hold_while_same): its next
  // bytes, while they are the source's next ones, need not be gathered (see pass_over).
  bool held() const { return holding_ && same_(); }

  // While held(): the output's next `size` bytes are the source's next ones. The position
  // moves past them, and past the bytes gathered in the block, with no copy.
  void pass_over(uint64_t size) {
    written_ += used_ + size;
    used_ = 0;
    begin_ = copy_gap(buffers_[active_].data(), written_);
  }

  // Adds `data` to the output. False when this or an earlier write failed. A piece that
  // fits the block being filled is copied without a call.
  bool append(std::string_view data) {
    if (data.size() <= room() && error_.is_ok()) {
      if (!data.empty()) std::memcpy(tail(), data.data(), data.size());
      used_ += data.size();
      return true;
    }
    return append_slow(data);
  }

  // For a caller that writes into the block itself: room() bytes are free at tail(), and
  // TAIL_SLACK bytes past them may be written over and are not output. add_written(n)
  // adds the first n bytes written there (n at most room()) to the block.
  static constexpr size_t TAIL_SLACK = 16;
  char* tail() { return buffers_[active_].data() + begin_ + used_; }
  size_t room() const { return block_size_ - used_; }
  void add_written(size_t size) { used_ += size; }

  // Hands the block gathered so far to the writer, so that room() is a whole block; with
  // nothing gathered, a block of WRITE_BLOCK_SIZE, for a caller that needs more room than
  // a small block has. The block may still be written on the writer's thread when this
  // returns, and nothing is made durable here (finish() does that). False when this or an
  // earlier write failed.
  bool hand_on_block() { return submit(); }

  // Waits for the writes handed out so far. False when one of them failed.
  [[nodiscard]] bool settle();

  // Runs `job` on the writer's thread, ahead of the blocks queued for it, while the caller
  // works beside it: for a caller with work to share and no thread of its own to share it
  // with. False, with nothing run, when the writer has no thread or a write failed. The
  // job's work is the caller's again once wait_side_job() returns (at once when none was
  // handed on). From the first side job on, the writer's job waits a while for the next
  // piece of work, spinning rather than asleep, before it ends: a wake costs some 40 to
  // 75 µs, a third to a half of a side job of the scan in halves.
  [[nodiscard]] bool start_side_job(std::function<void()> job) EXCLUDES(queue_mutex_);
  void wait_side_job() EXCLUDES(queue_mutex_);

  // The bytes appended so far: the offset in the file of the next one.
  uint64_t position() const { return written_ + used_; }

  // Reads back into `buffer` the `size` bytes appended at `offset`, which lie before
  // position(), for a caller that compares with what it wrote: the blocks before them are
  // written first. False on a failure, of the read or an earlier write, which error()
  // then gives; otherwise `*got` is the number of bytes read.
  [[nodiscard]] bool read_back(uint64_t offset, char* buffer, size_t size, size_t* got);

  // From now on finish() holds each complete output in `held`, in order, instead of
  // giving it its name.
  void hold_into(HeldOutputs* held) { held_ = held; }

  // Writes what is buffered, makes it durable when `sync` is set, closes the file and
  // commits it to its final name (which is then made durable too when `sync` is set), or
  // holds it (see hold_into), with `duplicates`, the lines dropped so far. False on any failure,
  // which error() then gives; after a failed commit the file was complete, and placing_failed()
  // (and source_changed() when the input changed under a replacement) tells so. Nothing is placed
  // on failure.
  bool finish(bool sync, uint64_t duplicates);

  // The first half of finish(), for a caller that commits several outputs in order once
  // all are complete: writes what is buffered, makes it durable when `sync` is set and
  // closes the file. False on a failure, which error() then gives; the file is then gone.
  bool complete(bool sync);
  // After a complete() that succeeded: hands over the closed file, for the caller to
  // commit it later.
  std::unique_ptr<WritableFile> take_file() { return std::move(file_); }

  // Drops the file without regard to errors: the output was incomplete, and its
  // temporary goes with it.
  void discard();

  const std::string& name() const { return name_; }
  const Status& error() const { return error_; }
  bool placing_failed() const { return placing_failed_; }
  bool source_changed() const { return source_changed_; }
  // The failure was a read of the source's bytes held back (see hold_while_same): a
  // read error of the input, or the input found shorter (SOURCE_CHANGED).
  bool source_failed() const { return source_failed_; }

 private:
  // The blocks of a threaded output: the one being filled and those handed to the writer.
  static constexpr int QUEUED_BLOCKS = 3;

  bool fail(Status status);
  // The second half of finish(): commits the completed file to its final name, and
  // makes the name durable when `sync` is set.
  bool place(bool sync);
  bool append_slow(std::string_view data);
  // Hands the gathered block on: to the writer's queue, or writes it here.
  bool submit();
  // Adds the gathered block to the writer's queue, starting the writer when it is idle.
  bool queue_block() EXCLUDES(queue_mutex_);
  // The writer's job: runs the side job handed to it, else writes the queued blocks in
  // order (a failed one drops the rest), until neither is left and, where side jobs came,
  // a while has passed with no more work.
  Status write_queued() EXCLUDES(queue_mutex_);
  // Spins a while, for the writer that lingers, until work_ passes `seen` or the caller
  // settles.
  void spin_for_work(uint64_t seen) const;
  // Writes one block to the file, after the bytes held back that it owes the source.
  Status write_block(std::string_view block);
  // Stops holding blocks back: the bytes held back are owed to the file, ahead of the
  // next block written. Done once the output is no longer the source, or is wanted whole.
  void stop_holding() {
    if (holding_) owed_ = written_;
    holding_ = false;
  }
  void stop_holding_if_changed() {
    if (holding_ && !same_()) stop_holding();
  }
  Status copy_owed();
  // Starts gathering the next block: into the next buffer while the writer has this one,
  // once the writer is done with it.
  void next_block() EXCLUDES(queue_mutex_);
  // Writes the gathered block on the caller's thread and starts the next one in its place.
  bool write_here();
  // Makes the blocks WRITE_BLOCK_SIZE from the next one on. False when memory ran out.
  bool grow_blocks();
  // A buffer for a full block. The buffers after the first are had when the writer has a
  // thread of its own to queue blocks for.
  static constexpr size_t BUFFER_SIZE = WRITE_BLOCK_SIZE + COPY_ALIGNMENT + TAIL_SLACK;

  std::unique_ptr<WritableFile> file_;
  std::string name_;
  ByteBuffer buffers_[QUEUED_BLOCKS];
  int active_ = 0;                        // the buffer being filled
  size_t begin_ = 0;                      // where its bytes start, placed to suit their file offset
  size_t used_ = 0;                       // bytes gathered in it
  size_t block_size_ = FIRST_BLOCK_SIZE;  // bytes gathered before a write; only grows
  uint64_t written_ = 0;                  // bytes handed to the file
  Status error_ = Status::ok();
  bool placing_failed_ = false;
  bool source_changed_ = false;
  bool on_caller_ = false;
  bool grows_ = true;
  // While the output is the source's bytes: see hold_while_same.
  ReadableFile* source_ = nullptr;
  std::function<bool()> same_;
  bool holding_ = false;
  uint64_t owed_ = 0;  // the source's first bytes, held back and not yet copied to the file
  bool source_failed_ = false;
  HeldOutputs* held_ = nullptr;  // where complete outputs wait, when they wait
  // The blocks handed to the writer and not yet written, oldest first, in the buffers
  // before the active one, and whether the writer's job runs.
  Mutex queue_mutex_;
  CondVar block_written_;
  std::string_view queued_[QUEUED_BLOCKS] GUARDED_BY(queue_mutex_);
  int queue_head_ GUARDED_BY(queue_mutex_) = 0;
  int queue_count_ GUARDED_BY(queue_mutex_) = 0;
  bool writer_running_ GUARDED_BY(queue_mutex_) = false;
  bool writer_failed_ GUARDED_BY(queue_mutex_) = false;
  // The side job not yet taken by the writer, and whether the one handed on last is done.
  std::function<void()> side_job_ GUARDED_BY(queue_mutex_);
  std::atomic<bool> side_done_{true};
  CondVar side_ended_;
  // Counts the side jobs and blocks handed to the writer, for a writer that lingers to see
  // them come without the lock.
  std::atomic<uint64_t> work_{0};
  std::atomic<bool> lingers_{false};   // side jobs came: see start_side_job
  std::atomic<bool> settling_{false};  // the caller waits for the writer's job to end
  // Last, so that it ends before the file and the buffers it writes from go.
  BackgroundJob writer_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_OUTPUT_H_
