#include "platform/windows_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows_security.h"
#include "platform/windows_temporaries.h"

namespace zemra {

namespace {

// An output written to a temporary beside its final name, which commit() gives it.
class WindowsWritableFile : public WritableFile {
 public:
  WindowsWritableFile(HANDLE handle, int slot, std::wstring final_path,
                      const WindowsReadableFile* input, bool replacing)
      : handle_(handle),
        slot_(slot),
        final_(std::move(final_path)),
        input_(input),
        replacing_(replacing) {}
  ~WindowsWritableFile() override {
    if (!placed_) remove_temporary(slot_);
  }

  Status append(std::string_view data) override {
    while (!data.empty()) {
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(data.size(), IO_CHUNK_SIZE));
      DWORD n = 0;
      if (!WriteFile(handle_, data.data(), wanted, &n, nullptr)) return last_error_status();
      if (n == 0) return windows_status(ERROR_DISK_FULL);
      data.remove_prefix(n);
    }
    return Status::ok();
  }

  // The handle is synchronous: a read at an offset moves the file pointer, which is put
  // back at the end for the next append.
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    Status status = Status::ok();
    while (*got < size && status.is_ok()) {
      uint64_t at = offset + *got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(size - *got, IO_CHUNK_SIZE));
      DWORD n = 0;
      if (!ReadFile(handle_, buffer + *got, wanted, &n, &where)) {
        if (GetLastError() != ERROR_HANDLE_EOF) status = last_error_status();
        break;
      }
      if (n == 0) break;
      *got += n;
    }
    if (!SetFilePointerEx(handle_, LARGE_INTEGER{}, nullptr, FILE_END) && status.is_ok()) {
      status = last_error_status();
    }
    if (!status.is_ok()) *got = 0;
    return status;
  }

  Status sync() override {
    if (!FlushFileBuffers(handle_)) {
      DWORD error = GetLastError();
      // Devices such as NUL have nothing to flush.
      if (error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) {
        return windows_status(error);
      }
    }
    return Status::ok();
  }

  // The rename itself is written through to the disk before it returns.
  Status sync_directory() override { return Status::ok(); }

  Status close() override {
    if (closed_) return Status::ok();
    closed_ = true;
    return close_temporary(slot_);
  }

  CommitStatus commit() override;

 private:
  bool source_unchanged() const;

  HANDLE handle_;  // owned by the temporary's record until close()
  int slot_;
  std::wstring final_;
  const WindowsReadableFile* input_;
  bool replacing_;
  bool closed_ = false;
  bool placed_ = false;
};

// The longest name one directory entry may have, in UTF-16 units.
constexpr size_t NAME_LIMIT = 255;

// Where the last part of `path` begins: after its last separator, or after a drive.
size_t leaf_start(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) return slash + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

// A fresh temporary's name in the directory of `path`: ".zemra-", 16 hex digits, ".tmp".
std::wstring temporary_path(const std::wstring& path) {
  static LONG counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t bits = static_cast<uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15u ^
                  (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                  static_cast<uint64_t>(InterlockedIncrement(&counter)) * 0xBF58476D1CE4E5B9u;
  std::wstring name = L".zemra-";
  for (int i = 0; i < 16; ++i, bits >>= 4) name += L"0123456789abcdef"[bits & 15];
  return path.substr(0, leaf_start(path)) + name + L".tmp";
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool same_contents_state(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
         CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

// What stands at `path`, following links: kNothing when nothing can be opened there.
enum class Entry { kNothing, kDiskFile, kOther };

Entry entry_info(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* info) {
  Handle existing(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (existing.get() == INVALID_HANDLE_VALUE) return Entry::kNothing;
  if (GetFileType(existing.get()) != FILE_TYPE_DISK) return Entry::kOther;
  return GetFileInformationByHandle(existing.get(), info) ? Entry::kDiskFile : Entry::kNothing;
}

}  // namespace

// The name still leads to the file that was read, and that file has neither grown nor
// been written since it was opened.
bool WindowsWritableFile::source_unchanged() const {
  BY_HANDLE_FILE_INFORMATION named{};
  BY_HANDLE_FILE_INFORMATION now{};
  if (entry_info(final_, &named) != Entry::kDiskFile) return false;
  if (!GetFileInformationByHandle(input_->handle(), &now)) return false;
  return same_file(named, input_->info()) && same_contents_state(now, input_->info());
}

CommitStatus WindowsWritableFile::commit() {
  Status closed = close();
  if (!closed.is_ok()) return CommitStatus{closed, false};
  if (replacing_ && !source_unchanged()) return CommitStatus{Status::error(SOURCE_CHANGED), true};
  // Beside the input, what was read must still be there: an input cut short since gives
  // no result.
  if (!replacing_ && !input_->check_not_cut().is_ok()) {
    return CommitStatus{Status::error(SOURCE_CHANGED), true};
  }
  // A read-only file is not replaced, as Windows itself refuses to; asked here so that
  // every system that runs this program (Wine too) gives the same answer.
  DWORD attributes = GetFileAttributesW(final_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    return CommitStatus{windows_status(ERROR_ACCESS_DENIED), false};
  }
  // One rename, whatever stood at the name: the temporary already holds the input's
  // access list and, in place, its attributes and creation time.
  if (replacing_) input_->close_for_replacement();
  Status renamed = rename_temporary(slot_, final_);
  if (!renamed.is_ok()) return CommitStatus{renamed, false};
  placed_ = true;
  return CommitStatus{};
}

namespace {

// The input's attributes that a file replacing it takes over. The read-only bit is not
// among them: a read-only input refuses to be replaced, so its result stays beside it as
// an ordinary file that a later run may overwrite.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

Status copy_attributes(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& source) {
  FILE_BASIC_INFO basic{};  // zero times leave the file's times as they are
  basic.CreationTime.LowPart = source.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(source.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = source.dwFileAttributes & KEPT_ATTRIBUTES;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
    return last_error_status();
  }
  return Status::ok();
}

// A file at the name that this process may not write is kept and refused, as opening it
// for writing would be: by its read-only attribute, or by an access list that grants no
// writing. A link there is replaced as a name, whatever its target allows.
Status check_replaceable(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Status::ok();
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) return windows_status(ERROR_ACCESS_DENIED);
  Handle existing(CreateFileW(path.c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (existing.get() == INVALID_HANDLE_VALUE) return Status::ok();
  return check_may_write(existing.get());
}

// The checks made before anything is created: the names fit, and a file beside the input
// is neither the input itself under another name, nor a directory, nor a file this
// process may not write.
Status check_output_name(const std::wstring& path, const std::wstring& fitting, CreateMode mode,
                         const WindowsReadableFile& input) {
  if (path.size() - leaf_start(path) > NAME_LIMIT ||
      fitting.size() - leaf_start(fitting) > NAME_LIMIT) {
    return windows_status(ERROR_FILENAME_EXCED_RANGE);
  }
  if (mode == CreateMode::kReplacement) return Status::ok();
  BY_HANDLE_FILE_INFORMATION existing{};
  Entry entry = entry_info(path, &existing);
  // A device at the name (a host link to one, under Wine) is refused as an output is.
  if (entry == Entry::kOther) return Status::error("Output is not a regular file");
  if (entry == Entry::kDiskFile) {
    if (same_file(existing, input.info())) return Status::error("Output is the input file");
    if (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      return Status::error("Output is not a regular file");
    }
  }
  return check_replaceable(path);
}

}  // namespace

Status create_windows_output(const OutputRequest& request, const WindowsReadableFile& input,
                             std::unique_ptr<WritableFile>* file) {
  std::wstring path = windows_path(request.name);
  Status status = check_output_name(path, windows_path(request.fitting_name), request.mode, input);
  if (!status.is_ok()) return status;
  bool replacing = request.mode == CreateMode::kReplacement;
  constexpr int TRIES = 16;
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    // A new file, never one that exists. It takes the input's access list, not the one
    // its folder passes down, so it shows the data to no one the input hides it from.
    HANDLE handle = INVALID_HANDLE_VALUE;
    int slot = -1;
    DWORD error = create_temporary(temporary_path(path), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                                   &handle, &slot);
    if (error == ERROR_SUCCESS) {
      auto output = std::make_unique<WindowsWritableFile>(handle, slot, path, &input, replacing);
      status = copy_access_list(input.handle(), handle);
      if (status.is_ok() && replacing) status = copy_attributes(handle, input.info());
      if (!status.is_ok()) return status;  // the temporary goes with `output`
      *file = std::move(output);
      return Status::ok();
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return windows_status(error);
  }
  return windows_status(ERROR_FILE_EXISTS);
}

}  // namespace zemra
