#ifndef ZEMRA_PLATFORM_WINDOWS_HANDLE_H_
#define ZEMRA_PLATFORM_WINDOWS_HANDLE_H_

#include <windows.h>

#include "platform/status.h"
#include "platform/windows_file_system.h"

namespace zemra {

// The system's reason for `code` as a failed status.
inline Status windows_status(DWORD code) {
  return Status::error(windows_error_text(code));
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
