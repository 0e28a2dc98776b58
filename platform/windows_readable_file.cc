#include "platform/windows_readable_file.h"

#include <algorithm>

namespace zemra {

namespace {

// Why a device, pipe or console is refused as an input.
constexpr const char* NOT_A_DISK_FILE = "Not a disk file";

// This thread's event for the reads it waits on, made once: each read resets it as it
// begins.
HANDLE read_event() {
  struct Event {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() {
      if (handle != nullptr) CloseHandle(handle);
    }
  };
  thread_local Event event;
  return event.handle;
}

}  // namespace

Status WindowsReadableFile::open(const std::wstring& path, std::unique_ptr<ReadableFile>* file) {
  // Others may go on reading and writing the input, and deleting or renaming it is left to
  // them too: this pass replaces it by name once it is done. Overlapped, so that reads at
  // offsets on several threads do not queue behind one file pointer.
  Handle handle(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OVERLAPPED,
      nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return last_error_status();
  // Opening a device or pipe does not wait on it; reading it could, for ever.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return Status::error(NOT_A_DISK_FILE);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return last_error_status();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return windows_status(ERROR_ACCESS_DENIED);
  file->reset(new WindowsReadableFile(handle.release(), info));
  return Status::ok();
}

Status WindowsReadableFile::read_once(uint64_t offset, char* buffer, size_t size, size_t* got) {
  *got = 0;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // Each thread waits on an event of its own: the file's own signal is shared by all.
  where.hEvent = read_event();
  if (where.hEvent == nullptr) return last_error_status();
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, IO_CHUNK_SIZE));
  DWORD n = 0;
  if (!ReadFile(handle_.get(), buffer, wanted, nullptr, &where)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING && GetOverlappedResult(handle_.get(), &where, &n, TRUE)) {
      error = ERROR_SUCCESS;
    } else if (error == ERROR_IO_PENDING) {
      error = GetLastError();
    }
    if (error == ERROR_HANDLE_EOF) return Status::ok();
    if (error != ERROR_SUCCESS) return windows_status(error);
  } else if (!GetOverlappedResult(handle_.get(), &where, &n, FALSE)) {
    return last_error_status();
  }
  *got = n;
  // A read at or past the end hands out nothing, whatever its offset.
  if (n == 0) return Status::ok();
  uint64_t end = offset + n;
  uint64_t furthest = furthest_read_.load(std::memory_order_relaxed);
  while (end > furthest && !furthest_read_.compare_exchange_weak(furthest, end)) {
  }
  return Status::ok();
}

Status WindowsReadableFile::read(char* buffer, size_t capacity, size_t* got) {
  Status status = read_once(position_, buffer, capacity, got);
  position_ += *got;
  return status;
}

Status WindowsReadableFile::rewind() {
  position_ = 0;
  return Status::ok();
}

Status WindowsReadableFile::read_at(uint64_t offset, char* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    size_t n = 0;
    Status status = read_once(offset + *got, buffer + *got, size - *got, &n);
    if (!status.is_ok()) {
      *got = 0;
      return status;
    }
    if (n == 0) break;
    *got += n;
  }
  return Status::ok();
}

Status WindowsReadableFile::check_not_cut() const {
  // An input closed for its replacement has been read whole and checked as it went.
  LARGE_INTEGER size{};
  if (handle_.get() == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle_.get(), &size)) {
    return Status::ok();
  }
  if (static_cast<uint64_t>(size.QuadPart) < furthest_read_.load()) {
    return Status::error(SOURCE_CHANGED);
  }
  return Status::ok();
}

Status WindowsReadableFile::look(InputLook* look) const {
  *look = InputLook();
  BY_HANDLE_FILE_INFORMATION now{};
  if (!GetFileInformationByHandle(handle_.get(), &now)) return last_error_status();
  look->size = (uint64_t{now.nFileSizeHigh} << 32) | now.nFileSizeLow;
  look->changed = now.nFileSizeHigh != info_.nFileSizeHigh ||
                  now.nFileSizeLow != info_.nFileSizeLow ||
                  CompareFileTime(&now.ftLastWriteTime, &info_.ftLastWriteTime) != 0;
  return Status::ok();
}

void WindowsReadableFile::close_for_replacement() const {
  HANDLE handle = handle_.release();
  if (handle != INVALID_HANDLE_VALUE) (void)CloseHandle(handle);
}

}  // namespace zemra
