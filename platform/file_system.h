#ifndef ZEMRA_PLATFORM_FILE_SYSTEM_H_
#define ZEMRA_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

// How the platform ends lines. The pass is given the rule by the file system it runs on.
enum class LineEndRule {
  // Bytes are kept exactly as they are: a line ends after its LF, and CR is an ordinary byte.
  kBytes,
  // Text mode: a CR LF pair reads as one newline and a newline is written as CR LF,
  // so "A\r\n" and "A\n" are the same line. A CR not followed by LF is an ordinary byte.
  kCrLf,
};

// An input opened for reading, from its start.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads up to `capacity` bytes into `buffer` and sets `*got` to the number read;
  // 0 means the end of input. On failure `*got` is 0 and the status gives the reason.
  virtual Status read(char* buffer, size_t capacity, size_t* got) = 0;

  // Goes back to the start of the input, so that it is read again from its first byte.
  // Fails for inputs that cannot be read twice (pipes, terminals).
  virtual Status rewind() = 0;

  // Whether read_at() can be used: true for a regular file, false for pipes, terminals
  // and devices.
  virtual bool can_read_at() const = 0;

  // Reads the `size` bytes at `offset` from the start of the input into `buffer`, or as
  // many as there are before its end, and sets `*got` to the number read. The position
  // of read() is not moved. Only for an input whose can_read_at() is true. On failure
  // the status gives the reason.
  virtual Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) = 0;
};

// An output file being written. Nothing is buffered here: the caller writes large blocks.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `data`, or fails with the reason (a short write is a failure).
  virtual Status append(std::string_view data) = 0;

  // Makes the data written so far durable on the storage device.
  virtual Status sync() = 0;

  // Closes the file. A failure here means data may not have reached the file. A file
  // destroyed without close() is closed and any error is lost, so callers close it.
  virtual Status close() = 0;
};

// How an output file is created.
enum class CreateMode {
  // A file that will replace the input: always a fresh file, created private to the owner
  // and then given the input's owner, group and permission bits (group bits dropped when
  // the group cannot be kept). An existing regular file at the name is removed first, so
  // a hard link there to another file never receives the result; a symbolic link, FIFO,
  // device or directory at the name is refused, and so is an input that is not a regular
  // file (a rename over a FIFO or device would destroy the node itself).
  kReplacement,
  // A file that stays beside the input (".zem" with -k, part files): opened like a shell
  // redirection would open it, following links, new files with the input's permission
  // bits less the umask. An existing file loses any permission bit the input lacks, so it
  // never exposes the data more than the input does.
  kBeside,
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
// a time.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual LineEndRule line_end_rule() const = 0;

  // Opens `name` for reading. Fails for a missing file, a directory, or no permission.
  virtual Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) = 0;

  // Creates `name` for writing, or empties the file that has that name. Refuses, without
  // changing anything, when `name` is `source` itself under another name (a link), so an
  // output never truncates its own input.
  virtual Status create_write(const std::string& name, const ReadableFile& source, CreateMode mode,
                              std::unique_ptr<WritableFile>* file) = 0;

  // Renames `from` to `to` in one step, replacing a file named `to`. On failure both
  // names are as they were.
  virtual Status rename_replace(const std::string& from, const std::string& to) = 0;

  // Removes the file `name`.
  virtual Status remove(const std::string& name) = 0;

  // Finds the file `name` stands for, following links, without opening it for reading (a
  // FIFO does not block). Succeeds with id->exists false when nothing is at the name.
  // Fails when it cannot be told, a dangling link included (the file it names may appear
  // later); the status then gives the reason.
  virtual Status file_identity(const std::string& name, FileIdentity* id) = 0;
};

// The platform's own file system.
std::unique_ptr<FileSystem> make_file_system();

#endif  // ZEMRA_PLATFORM_FILE_SYSTEM_H_
