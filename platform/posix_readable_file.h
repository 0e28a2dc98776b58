// A POSIX input, read through its descriptor, which also serves its outputs.

#ifndef ZEMRA_PLATFORM_POSIX_READABLE_FILE_H_
#define ZEMRA_PLATFORM_POSIX_READABLE_FILE_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/posix_handles.h"

namespace zemra {

// An input read through its descriptor, which also serves its outputs: their directory,
// what the file was when opened, and whether its name reached it through /proc.
class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, const struct stat& info, std::shared_ptr<Directory> directory,
                    bool through_proc)
      : fd_(fd),
        info_(info),
        directory_(std::move(directory)),
        through_proc_(through_proc),
        base_(info) {}

  Status read(char* buffer, size_t capacity, size_t* got) override;
  Status rewind() override;
  bool can_read_at() const override { return S_ISREG(info_.st_mode); }
  uint64_t size_at_open() const override {
    return S_ISREG(info_.st_mode) ? static_cast<uint64_t>(info_.st_size) : SIZE_UNKNOWN;
  }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override;
  Status check_not_cut() const override;
  bool watch() override;
  Status look(InputLook* look) const override;
  ~PosixReadableFile() override;

  int fd() const { return fd_.get(); }
  const struct stat& info() const { return info_; }
  const std::shared_ptr<Directory>& directory() const { return directory_; }
  // The name was a /proc link to an open file (/dev/stdin, /dev/fd/N, /proc/self/fd/N):
  // what it leads to is another name's file, so nothing may take its place.
  bool through_proc() const { return through_proc_; }

 private:
  Status wait_for_data();
  // Whether the input ends where read() stands, told by a look instead of a read.
  bool ends_here();
  // What the file is now: the look that told its end, while no read came after it.
  Status now(struct stat* info) const;
  // Notes that the bytes up to `end` were handed out.
  void handed_out(uint64_t end);

  Descriptor fd_;
  struct stat info_;
  std::shared_ptr<Directory> directory_;
  bool through_proc_;
  bool waited_ = false;
  int lease_ = -1;         // the watch's lease slot, -1 for none
  struct stat base_;       // what look() compares with: as opened, or as the lease found it
  uint64_t position_ = 0;  // of read()
  std::atomic<uint64_t> handed_{0};  // the end of the furthest bytes handed out
  bool end_looked_ = false;          // ends_here() looked, this pass
  bool end_look_fresh_ = false;      // end_look_ told the end, and read() gave nothing since
  struct stat end_look_ {};
  std::atomic<bool> read_at_made_{false};
};

// Opens `name` for reading, without waiting, through a handle on its directory, taken from
// `directories`.
Status open_input(const std::string& name, DirectoryHandles* directories,
                  std::unique_ptr<PosixReadableFile>* file);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_READABLE_FILE_H_
