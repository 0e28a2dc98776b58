// What the POSIX files share: owned descriptors, the directory handle, failed calls as statuses.

#ifndef ZEMRA_PLATFORM_POSIX_HANDLES_H_
#define ZEMRA_PLATFORM_POSIX_HANDLES_H_

// What the POSIX files share: owned descriptors, the handle on the directory an input and
// its outputs live in, and the status of a failed call.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/status.h"

namespace zemra {

// The system's reason for `error` (an errno value). Every failed call's errno goes
// through here.
Status errno_status(int error);

// Reads up to `size` bytes at `offset` of `fd` into `buffer`, going on after short reads
// until the end of the file: `*got` tells how many came. On a failure `*got` is 0. A
// descriptor opened without waiting that asks to wait blocks from then on.
Status read_fully_at(int fd, uint64_t offset, char* buffer, size_t size, size_t* got);

// Makes the reads of `fd` block, for a descriptor opened without waiting whose read asked to
// wait where waiting is right. False, with errno set, when that fails or `fd` blocked already.
bool stop_nonblocking(int fd);

// Owns one descriptor; closes it on destruction unless it was closed already.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd);

 private:
  int fd_;
};

// A name split into its directory (as given, "." when there is none) and its last part.
struct SplitName {
  std::string directory;
  std::string leaf;
};
SplitName split_name(const std::string& name);

// One open handle on the directory an input and its outputs live in.
struct Directory {
  Directory(std::string named, int raw, bool syncable)
      : path(std::move(named)), fd(raw), can_sync(syncable) {}
  // The longest name its file system takes (-1: no limit), asked once: a handle stays on
  // the one file system, whose limit does not change.
  long name_max() const;

  std::string path;  // as named, to recognise outputs meant for it
  Descriptor fd;
  bool can_sync;  // opened for reading, not only as a path

 private:
  static constexpr long NAME_MAX_UNASKED = -2;
  mutable std::atomic<long> name_max_{NAME_MAX_UNASKED};
};

// Opens `path` as a directory handle: for reading where it may be read, else as a path.
Status open_directory(const std::string& path, std::shared_ptr<Directory>* directory);

// The handle on the directory of the last input opened, shared with the next input named
// in the same directory while that name still leads to the same directory: a directory
// renamed or replaced meanwhile gets a handle of its own, so each input lands where a
// handle opened for it alone would have taken it. Safe to use from several threads.
class DirectoryHandles {
 public:
  // A handle on the directory `path` names now.
  Status open(const std::string& path, std::shared_ptr<Directory>* directory) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::shared_ptr<Directory> last_ GUARDED_BY(mutex_);
  bool identity_known_ GUARDED_BY(mutex_) = false;  // last_identity_ is last_'s
  struct stat last_identity_ GUARDED_BY(mutex_) {};
};

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_HANDLES_H_
