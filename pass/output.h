#ifndef ZEMRA_PASS_OUTPUT_H_
#define ZEMRA_PASS_OUTPUT_H_

#include <memory>
#include <string>
#include <string_view>

#include "pass/byte_buffer.h"
#include "platform/file_system.h"

// The fuzz build makes it small, so that short inputs reach the flush paths.
#ifndef ZEMRA_WRITE_BLOCK_SIZE
#define ZEMRA_WRITE_BLOCK_SIZE (size_t{1} << 20)
#endif

// The output being written, buffered into large writes. Once a write fails every later
// append is refused and the first failure is kept in error().
class Output {
 public:
  // Bytes gathered before one write to the file.
  static constexpr size_t WRITE_BLOCK_SIZE = ZEMRA_WRITE_BLOCK_SIZE;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Starts writing `file`, known by `name` in messages. Returns false when the buffer
  // cannot be had; error() then says why.
  bool start(std::unique_ptr<WritableFile> file, std::string name);

  // Adds `data` to the output. False when this or an earlier write failed.
  bool append(std::string_view data);

  // Writes what is buffered, makes it durable when `sync` is set, and closes the file.
  // False on any failure, which error() then gives.
  bool finish(bool sync);

  // Closes the file without regard to errors and removes it: the output was incomplete.
  void discard(FileSystem* fs);

  const std::string& name() const { return name_; }
  const Status& error() const { return error_; }

 private:
  bool fail(Status status);
  bool flush();

  std::unique_ptr<WritableFile> file_;
  std::string name_;
  ByteBuffer buffer_;
  size_t begin_ = 0;      // where the buffered bytes start, placed to suit their file offset
  size_t used_ = 0;       // bytes buffered
  uint64_t written_ = 0;  // bytes given to the file
  Status error_ = Status::ok();
};

#endif  // ZEMRA_PASS_OUTPUT_H_
