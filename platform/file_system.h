// The file system the pass runs on: inputs, outputs and their placing, behind one interface with a
// POSIX and a Windows implementation (and an in-memory one for the tests).

#ifndef ZEMRA_PLATFORM_FILE_SYSTEM_H_
#define ZEMRA_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace zemra {

// How the platform ends lines. The pass is given the rule by the file system it runs on.
enum class LineEndRule {
  // Bytes are kept exactly as they are: a line ends after its LF, and CR is an ordinary byte.
  kBytes,
  // Text mode: a CR LF pair reads as one newline and a newline is written as CR LF,
  // so "A\r\n" and "A\n" are the same line. A CR not followed by LF is an ordinary byte.
  kCrLf,
};

// What an input is now against what it was when opened.
struct InputLook {
  // Its bytes may have changed: under a watch, a writer came (the watch broke); without
  // one, its size or its modification or change time (to the nanosecond) differ.
  bool changed = false;
  // Its size now; UINT64_MAX for an input that has none.
  uint64_t size = UINT64_MAX;
};

// An input opened for reading, from its start. Opening never waits: a FIFO without a
// writer is opened at once, and only a read of it waits for one.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads up to `capacity` bytes into `buffer` and sets `*got` to the number read;
  // 0 means the end of input. On failure `*got` is 0 and the status gives the reason.
  virtual Status read(char* buffer, size_t capacity, size_t* got) = 0;

  // Goes back to the start of the input, so that it is read again from its first byte.
  // Fails for inputs that cannot be read twice (pipes, terminals, devices).
  virtual Status rewind() = 0;

  // Whether read_at() can be used: true for a regular file, false for pipes, terminals
  // and devices.
  virtual bool can_read_at() const = 0;

  // Reads the `size` bytes at `offset` from the start of the input into `buffer`, or as
  // many as there are before its end, and sets `*got` to the number read. The position
  // of read() is not moved. Only for an input whose can_read_at() is true. Several
  // threads may call it at once, and while a read() runs on another thread, but no other
  // call is made on the file meanwhile. On failure the status gives the reason.
  virtual Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) = 0;

  // The input's size when it was opened, for a caller that sizes its work by it:
  // SIZE_UNKNOWN where there is none to tell (a pipe, a device) or it is not looked up.
  static constexpr uint64_t SIZE_UNKNOWN = UINT64_MAX;
  virtual uint64_t size_at_open() const { return SIZE_UNKNOWN; }

  // Made once the pass has read all it will read: fails with "File changed while it was
  // read" when the input is now shorter than the furthest bytes read() and read_at() gave,
  // so that a file cut under the pass gives no result. An input that only grew passes, as
  // does one that has no size to compare (a pipe, or a file system that cannot tell).
  virtual Status check_not_cut() const { return Status::ok(); }

  // Asks to be told of every change to the input from now on: where the system grants
  // one, a read lease, which any later open for writing or truncation breaks. Made once,
  // before the first read. True when granted: look() then tells whether the bytes changed
  // even where the file's times are too coarse to show a write.
  virtual bool watch() { return false; }

  // What became of the input since it was opened (since watch() where it was granted).
  // An input with no size to compare (a pipe, a terminal) never shows a change.
  virtual Status look(InputLook* look) const {
    *look = InputLook();
    return Status::ok();
  }
};

// How an output's commit went. `source_changed` tells a replacement whose input was
// renamed, replaced or written to while it was read: nothing was placed.
struct CommitStatus {
  Status status = Status::ok();
  bool source_changed = false;
};

// The most complete outputs that wait for commit() at once, over the whole run. A closed
// output keeps what holds it without a name (on POSIX its descriptor) until its commit, so
// that a kill while it waits for its turn leaves nothing; the callers keep no more than
// these waiting, so that the descriptors they hold stay few.
constexpr int OUTPUTS_WAITING_OPEN_MAX = 64;

// An output being written: a private temporary file beside its final name, under a
// short name of a fixed form unique to the run that no one takes for a result. Nothing
// is buffered here: the caller writes large blocks. An output destroyed without a
// successful commit() is closed and its temporary removed, so no incomplete output is
// ever left under a name of the caller's; a signal that ends the run removes it too.
//
// append(), read_at() and sync() may run on another thread than the one that created the
// file, but never two calls at once on one object.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `data`, or fails with the reason (a short write is a failure).
  virtual Status append(std::string_view data) = 0;

  // Reads back into `buffer` the `size` bytes written at `offset` from the file's start,
  // or as many as were written, and sets `*got` to the number read; appends go on at the
  // end. For a caller that compares with what it wrote. Not while an append runs. On
  // failure the status gives the reason.
  virtual Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) = 0;

  // Makes the data written so far durable on the storage device.
  virtual Status sync() = 0;

  // After a commit() that succeeded: makes the name it gave durable too, by flushing the
  // directory the output was placed in. Until then a power cut may leave the name as it
  // was before the commit.
  virtual Status sync_directory() = 0;

  // Closes the file. A failure here means data may not have reached the file.
  virtual Status close() = 0;

  // Closes the file if it is open and gives it its final name in one step: whatever stood
  // at that name is replaced as a name, never written through. A replacement first checks
  // that its name still leads to the input that was read and that the input is as it was
  // when opened (source_changed otherwise). On failure nothing was placed, and the
  // temporary goes when the object does.
  virtual CommitStatus commit() = 0;
};

// How an output file is made.
enum class CreateMode {
  // The result replaces the input under the input's own name. It keeps the input's owner,
  // group, permission bits and access ACL (the group bits and ACL dropped when the group
  // cannot be kept). Only a regular file input can be replaced: a rename over a FIFO or
  // device would destroy the node itself.
  kReplacement,
  // A new file beside the input (".zem" with -k, part files): read and write for its
  // owner, and for group and others the input's read and write bits within the umask, no
  // execute bits, no group bits when its group is not the input's, no ACL entries. A name
  // that leads to the input itself (a symbolic or hard link) or a directory is refused.
  kBeside,
};

// What output to make for an input.
struct OutputRequest {
  // The name the output takes on commit, in the same directory as the input's name.
  std::string name;
  // A name in that directory that must fit the file system's name limit, or the output
  // is refused up front: the final name, or for a replacement the name its result would
  // have beside the input, so in place fails where -k would.
  std::string fitting_name;
  CreateMode mode = CreateMode::kBeside;
};

// What a name stands for on its device, following links: two names with the same identity
// are one file. `exists` is false when nothing is at the name (then the numbers are 0).
struct FileIdentity {
  bool exists = false;
  uint64_t device = 0;
  uint64_t file = 0;
};

// The files of the platform. Several threads use one file system at once, each on its own
// files, so its calls are safe to make concurrently; a file object is used by one thread at
// a time, but for read_at().
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual LineEndRule line_end_rule() const = 0;

  // Whether a file kept open hinders what others do with its name (on Windows an open
  // file refuses a rename over it), so that a file's input and outputs must be let go as
  // soon as its outputs are placed.
  virtual bool open_files_hinder_names() const { return false; }

  // Opens `name` for reading. Fails for a missing file, a directory, or no permission.
  virtual Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) = 0;

  // Makes the output `request` asks for, for the input `source`, which this file system
  // opened and which outlives the output. Refuses, without changing anything, what
  // CreateMode refuses, a name that does not fit, and a directory that takes no new file.
  virtual Status create_output(const OutputRequest& request, const ReadableFile& source,
                               std::unique_ptr<WritableFile>* file) = 0;

  // Finds the file `name` stands for, following links, without opening it for reading (a
  // FIFO does not block). Succeeds with id->exists false when nothing is at the name.
  // Fails when it cannot be told, a dangling link included (the file it names may appear
  // later); the status then gives the reason.
  virtual Status file_identity(const std::string& name, FileIdentity* id) = 0;
};

// The platform's own file system.
std::unique_ptr<FileSystem> make_file_system();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_FILE_SYSTEM_H_
