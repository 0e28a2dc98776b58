#include "platform/windows_file_system.h"

#include <windows.h>

#include <cstdint>

#include "platform/windows_handle.h"
#include "platform/windows_output.h"
#include "platform/windows_readable_file.h"

namespace zemra {

Status WindowsFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  // A device name is refused before it is opened: opening a serial port may already
  // change its state.
  if (is_device_name(name)) return Status::error("Not a disk file");
  return WindowsReadableFile::open(windows_path(name), file);
}

Status WindowsFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                        std::unique_ptr<WritableFile>* file) {
  const auto* input = dynamic_cast<const WindowsReadableFile*>(&source);
  if (input == nullptr) return windows_status(ERROR_INVALID_PARAMETER);
  // The name of a device opens the device, wherever it points.
  if (is_device_name(request.name)) return Status::error("Output is a device");
  return create_windows_output(request, *input, file);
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

std::unique_ptr<FileSystem> make_file_system() {
  return std::make_unique<WindowsFileSystem>();
}

}  // namespace zemra
