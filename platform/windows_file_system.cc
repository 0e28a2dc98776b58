#include "platform/windows_file_system.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/utf16.h"
#include "platform/windows_security.h"

namespace zemra {

namespace {

// Whether the error says the machine ran short of something its processes share.
bool is_shortage(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY ||
         code == ERROR_OUTOFMEMORY || code == ERROR_NOT_ENOUGH_QUOTA ||
         code == ERROR_COMMITMENT_LIMIT;
}

Status windows_status(DWORD code) {
  std::string reason = windows_error_text(code);
  return is_shortage(code) ? Status::shortage(std::move(reason)) : Status::error(std::move(reason));
}

Status last_error_status() {
  return windows_status(GetLastError());
}

// Owns one handle; closes it on destruction unless it was closed already.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Why a device, pipe or console is refused as an input.
constexpr const char* NOT_A_DISK_FILE = "Not a disk file";

// The largest transfer asked of one ReadFile or WriteFile call; their counts are 32-bit.
constexpr DWORD IO_CHUNK_SIZE = DWORD{1} << 30;

class WindowsReadableFile : public ReadableFile {
 public:
  WindowsReadableFile(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info, DWORD type)
      : handle_(handle), info_(info), type_(type) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    DWORD wanted = static_cast<DWORD>(std::min<size_t>(capacity, IO_CHUNK_SIZE));
    DWORD n = 0;
    if (!ReadFile(handle_.get(), buffer, wanted, &n, nullptr)) {
      DWORD error = GetLastError();
      // The writer of a pipe has gone: that is the end of the input.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return Status::ok();
      return windows_status(error);
    }
    *got = n;
    return Status::ok();
  }

  Status rewind() override {
    // Pipes and character devices take a seek without complaint and go on where they
    // were, so only disk files can be read twice.
    if (type_ != FILE_TYPE_DISK) return windows_status(ERROR_SEEK_ON_DEVICE);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle_.get(), start, nullptr, FILE_BEGIN)) return last_error_status();
    return Status::ok();
  }

  bool can_read_at() const override { return type_ == FILE_TYPE_DISK; }

  // A read at an offset moves the file pointer of a handle opened for synchronous use,
  // so the pointer is put back where read() left it; one read at a time, so that none
  // notes the pointer while another has moved it.
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(pointer_mutex_);
    *got = 0;
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle_.get(), zero, &position, FILE_CURRENT)) return last_error_status();
    Status status = Status::ok();
    while (*got < size && status.is_ok()) {
      uint64_t at = offset + *got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(size - *got, IO_CHUNK_SIZE));
      DWORD n = 0;
      if (!ReadFile(handle_.get(), buffer + *got, wanted, &n, &where)) {
        DWORD error = GetLastError();
        if (error != ERROR_HANDLE_EOF) status = windows_status(error);
        break;
      }
      if (n == 0) break;
      *got += n;
    }
    if (!SetFilePointerEx(handle_.get(), position, nullptr, FILE_BEGIN) && status.is_ok()) {
      status = last_error_status();
    }
    if (!status.is_ok()) *got = 0;
    return status;
  }

  const BY_HANDLE_FILE_INFORMATION& info() const { return info_; }
  DWORD type() const { return type_; }
  HANDLE handle() const { return handle_.get(); }

  // Closes the input for the rename of its replacement over it: Windows renames nothing
  // over a file that is open. Nothing is read after that.
  void close_for_replacement() const {
    HANDLE handle = handle_.release();
    if (handle != INVALID_HANDLE_VALUE) (void)CloseHandle(handle);
  }

 private:
  mutable Handle handle_;
  BY_HANDLE_FILE_INFORMATION info_;
  DWORD type_;
  std::mutex pointer_mutex_;  // held by read_at()
};

// An output written to a temporary beside its final name, which commit() gives it.
class WindowsWritableFile : public WritableFile {
 public:
  WindowsWritableFile(HANDLE handle, std::wstring temporary, std::wstring final_path,
                      const WindowsReadableFile* replaced)
      : handle_(handle),
        temporary_(std::move(temporary)),
        final_(std::move(final_path)),
        replaced_(replaced) {}
  ~WindowsWritableFile() override {
    // Unplaced, the output is dropped whatever its close gives.
    (void)close();
    if (!placed_) DeleteFileW(temporary_.c_str());
  }

  Status append(std::string_view data) override {
    while (!data.empty()) {
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(data.size(), IO_CHUNK_SIZE));
      DWORD n = 0;
      if (!WriteFile(handle_.get(), data.data(), wanted, &n, nullptr)) return last_error_status();
      if (n == 0) return windows_status(ERROR_DISK_FULL);
      data.remove_prefix(n);
    }
    return Status::ok();
  }

  Status sync() override {
    if (!FlushFileBuffers(handle_.get())) {
      DWORD error = GetLastError();
      // Devices such as NUL have nothing to flush.
      if (error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) {
        return windows_status(error);
      }
    }
    return Status::ok();
  }

  Status close() override {
    HANDLE handle = handle_.release();
    if (handle == INVALID_HANDLE_VALUE) return Status::ok();
    if (!CloseHandle(handle)) return last_error_status();
    return Status::ok();
  }

  CommitStatus commit() override;

 private:
  bool source_unchanged() const;

  Handle handle_;
  std::wstring temporary_;
  std::wstring final_;
  const WindowsReadableFile* replaced_;  // the input, for a replacement
  bool placed_ = false;
};

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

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

std::string trim_message(std::string text) {
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// Reasons for the common codes, for a system without message tables in English.
const char* known_error_text(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED:
      return "Access is denied";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Not enough memory resources are available to process this command";
    case ERROR_WRITE_PROTECT:
      return "The media is write protected";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk";
    case ERROR_SEEK_ON_DEVICE:
      return "The file pointer cannot be set on the specified device or file";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "The file exists";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long";
    case ERROR_CRC:
      return "Data error (cyclic redundancy check)";
    case ERROR_NOT_READY:
      return "The device is not ready";
    default:
      return nullptr;
  }
}

}  // namespace

std::string windows_error_text(unsigned long code) {
  constexpr DWORD FLAGS =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FLAGS, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, sizeof buffer / sizeof buffer[0], nullptr);
  if (length == 0) {
    if (const char* known = known_error_text(code)) return known;
    // Not English, but the system's own words are better than a bare number.
    length =
        FormatMessageW(FLAGS, nullptr, code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  }
  std::string text;
  if (length != 0) {
    text = trim_message(
        utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length)));
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

namespace {

// The absolute, normalised form of `path`; empty when the system cannot give it.
std::wstring full_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return {};
  full.resize(size);
  return full;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether a last component, cut before its extension, is one of the names the system
// keeps for its devices.
bool is_reserved_base(std::string base) {
  for (char& c : base) c = ascii_upper(c);
  if (base == "NUL" || base == "CON" || base == "AUX" || base == "PRN" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
  std::string_view number = std::string_view(base).substr(3);
  // COM1 to COM9, and the superscript digits one to three, which the system takes as well.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool is_device_name(const std::string& name) {
  // A "\\?\" name is passed to the file system as it is, so "\\?\C:\aux" is a file.
  if (name.rfind("\\\\?\\", 0) == 0) return false;
  size_t slash = name.find_last_of("\\/");
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (slash == std::string::npos && leaf.size() >= 2 && leaf[1] == ':') leaf.erase(0, 2);
  // The device is named by what comes before the first dot or colon, trailing spaces
  // aside: "aux.log", "NUL:" and "com1 .txt" all name a device.
  std::string base = leaf.substr(0, leaf.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return is_reserved_base(base);
}

std::wstring windows_path(const std::string& name) {
  std::u16string wide = utf8_to_utf16(name);
  std::wstring path(wide.begin(), wide.end());
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  // Directory names must leave room for an 8.3 name below MAX_PATH. What counts is the
  // full path the system will make of the name: a short name in a deep folder is long.
  constexpr size_t CLASSIC_LIMIT = MAX_PATH - 12;
  std::wstring full = full_path(path);
  if (full.size() < CLASSIC_LIMIT) return path;
  if (full.rfind(L"\\\\", 0) == 0) {
    // \\server\share\... becomes \\?\UNC\server\share\...; device paths stay as they are.
    if (full.size() > 2 && (full[2] == L'.' || full[2] == L'?')) return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

Status WindowsFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  // A device name is refused before it is opened: opening a serial port may already
  // change its state.
  if (is_device_name(name)) return Status::error(NOT_A_DISK_FILE);
  // Others may go on reading and writing the input, and deleting or renaming it is left to
  // them too: this pass replaces it by name once it is done.
  Handle handle(CreateFileW(windows_path(name).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return last_error_status();
  // Opening a device or pipe does not wait on it; reading it could, for ever.
  DWORD type = GetFileType(handle.get());
  if (type != FILE_TYPE_DISK) return Status::error(NOT_A_DISK_FILE);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return last_error_status();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return windows_status(ERROR_ACCESS_DENIED);
  *file = std::make_unique<WindowsReadableFile>(handle.release(), info, type);
  return Status::ok();
}

namespace {

constexpr const char* SOURCE_CHANGED = "File changed while it was read";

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
  if (!GetFileInformationByHandle(replaced_->handle(), &now)) return false;
  return same_file(named, replaced_->info()) && same_contents_state(now, replaced_->info());
}

CommitStatus WindowsWritableFile::commit() {
  Status closed = close();
  if (!closed.is_ok()) return CommitStatus{closed, false};
  if (replaced_ != nullptr && !source_unchanged()) {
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
  if (replaced_ != nullptr) replaced_->close_for_replacement();
  BOOL placed = MoveFileExW(temporary_.c_str(), final_.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!placed) return CommitStatus{last_error_status(), false};
  placed_ = true;
  return CommitStatus{};
}

namespace {

// The checks made before anything is created: the names fit, a replacement's input is a
// disk file, and a file beside the input is neither the input itself under another name
// nor a directory.
Status check_output_name(const std::wstring& path, const std::wstring& fitting, CreateMode mode,
                         const WindowsReadableFile& input) {
  if (path.size() - leaf_start(path) > NAME_LIMIT ||
      fitting.size() - leaf_start(fitting) > NAME_LIMIT) {
    return windows_status(ERROR_FILENAME_EXCED_RANGE);
  }
  if (mode == CreateMode::kReplacement) {
    // NUL, CON or a pipe has no file to replace.
    if (input.type() != FILE_TYPE_DISK) return Status::error("Input is not a regular file");
    return Status::ok();
  }
  BY_HANDLE_FILE_INFORMATION existing{};
  Entry entry = entry_info(path, &existing);
  // A device at the name (a host link to one, under Wine) is refused as an output is.
  if (entry == Entry::kOther) return Status::error("Output is not a regular file");
  if (entry == Entry::kDiskFile) {
    if (input.type() == FILE_TYPE_DISK && same_file(existing, input.info())) {
      return Status::error("Output is the input file");
    }
    if (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      return Status::error("Output is not a regular file");
    }
  }
  return Status::ok();
}

}  // namespace

Status WindowsFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                        std::unique_ptr<WritableFile>* file) {
  const auto* input = dynamic_cast<const WindowsReadableFile*>(&source);
  if (input == nullptr) return windows_status(ERROR_INVALID_PARAMETER);
  // The name of a device opens the device, wherever it points.
  if (is_device_name(request.name)) return Status::error("Output is a device");
  std::wstring path = windows_path(request.name);
  Status status = check_output_name(path, windows_path(request.fitting_name), request.mode, *input);
  if (!status.is_ok()) return status;
  constexpr int TRIES = 16;
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    std::wstring temporary = temporary_path(path);
    // A new file, never one that exists. It takes the input's access list, not the one
    // its folder passes down, so it shows the data to no one the input hides it from.
    HANDLE handle =
        CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      bool replacing = request.mode == CreateMode::kReplacement;
      auto output = std::make_unique<WindowsWritableFile>(
          handle, std::move(temporary), std::move(path), replacing ? input : nullptr);
      status = copy_access_list(input->handle(), handle);
      if (status.is_ok() && replacing) status = copy_attributes(handle, input->info());
      if (!status.is_ok()) return status;  // the temporary goes with `output`
      *file = std::move(output);
      return Status::ok();
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return windows_status(error);
  }
  return windows_status(ERROR_FILE_EXISTS);
}

std::unique_ptr<FileSystem> make_file_system() {
  return std::make_unique<WindowsFileSystem>();
}

Status WindowsFileSystem::file_identity(const std::string& name, FileIdentity* id) {
  *id = FileIdentity();
  std::wstring path = windows_path(name);
  // No access asked for: only the file's information is read. Backup semantics let a
  // directory be opened as well; links are followed.
  Handle handle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      return windows_status(error);
    // Something at the name that cannot be followed is a dangling link.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return Status::error("Dangling symbolic link");
    }
    return Status::ok();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return last_error_status();
  *id = FileIdentity{true, info.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return Status::ok();
}

}  // namespace zemra
