// What the Windows files share: owned handles and failed calls as statuses.

#ifndef ZEMRA_PLATFORM_WINDOWS_HANDLE_H_
#define ZEMRA_PLATFORM_WINDOWS_HANDLE_H_

#include <windows.h>

#include <string>
#include <utility>

#include "platform/status.h"
#include "platform/windows_file_system.h"

namespace zemra {

// Whether the error says the machine ran short of something its processes share.
inline bool is_shortage(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ||
         code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY ||
         code == ERROR_OUTOFMEMORY || code == ERROR_NOT_ENOUGH_QUOTA ||
         code == ERROR_COMMITMENT_LIMIT;
}

// The system's reason for `code` as a failed status.
inline Status windows_status(DWORD code) {
  std::string reason = windows_error_text(code);
  return is_shortage(code) ? Status::shortage(std::move(reason)) : Status::error(std::move(reason));
}

inline Status last_error_status() {
  return windows_status(GetLastError());
}

// The largest transfer asked of one ReadFile or WriteFile call; their counts are 32-bit.
constexpr DWORD IO_CHUNK_SIZE = DWORD{1} << 30;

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

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_HANDLE_H_
