// A Windows input, a disk file read by offset.

#ifndef ZEMRA_PLATFORM_WINDOWS_READABLE_FILE_H_
#define ZEMRA_PLATFORM_WINDOWS_READABLE_FILE_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/windows_handle.h"

namespace zemra {

// A disk file opened for reading. Every read names its offset, so read_at() on several
// threads runs side by side, with no file pointer to share.
class WindowsReadableFile : public ReadableFile {
 public:
  // Opens `path`, a name that is no device's: only a disk file is taken.
  static Status open(const std::wstring& path, std::unique_ptr<ReadableFile>* file);

  Status read(char* buffer, size_t capacity, size_t* got) override;
  Status rewind() override;
  bool can_read_at() const override { return true; }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override;

  // Fails with SOURCE_CHANGED when the input is now shorter than the furthest bytes read
  // from it: what was read can no longer be what the file holds. An input that only grew
  // passes, as does one whose size cannot be told.
  Status check_not_cut() const override;

  // Compares the size and last write time with those at the open. No lease: a write
  // within the resolution of the write time is not seen.
  Status look(InputLook* look) const override;

  const BY_HANDLE_FILE_INFORMATION& info() const { return info_; }
  HANDLE handle() const { return handle_.get(); }

  // Closes the input for the rename of its replacement over it: Windows renames nothing
  // over a file that is open. Nothing is read after that.
  void close_for_replacement() const;

 private:
  WindowsReadableFile(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info)
      : handle_(handle), info_(info) {}

  // One read of at most IO_CHUNK_SIZE bytes at `offset`; 0 bytes at the end of the file.
  Status read_once(uint64_t offset, char* buffer, size_t size, size_t* got);

  mutable Handle handle_;
  BY_HANDLE_FILE_INFORMATION info_;
  uint64_t position_ = 0;                   // where read() goes on
  std::atomic<uint64_t> furthest_read_{0};  // the end of the furthest bytes read
};

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_READABLE_FILE_H_
