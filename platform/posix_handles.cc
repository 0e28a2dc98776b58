#include "platform/posix_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra {

namespace {

// strerror_r's GNU form returns the text, which may not be in the buffer; the XSI form
// fills the buffer. Either way no other thread's call overwrites the text.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
  return result;
}

}  // namespace

// Whether the error says the machine ran short of something its processes share.
bool is_shortage(int error) {
  return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE ||
         error == ENOMEM || error == EAGAIN;
}

Status errno_status(int error) {
  char buffer[256];
  buffer[0] = '\0';
  std::string reason = error_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  return is_shortage(error) ? Status::shortage(std::move(reason))
                            : Status::error(std::move(reason));
}

Status read_fully_at(int fd, uint64_t offset, char* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(fd, buffer + *got, size - *got, static_cast<off_t>(offset + *got));
    if (n == 0) break;
    if (n > 0) {
      *got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      *got = 0;
      return errno_status(errno);
    }
  }
  return Status::ok();
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

SplitName split_name(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

Status open_directory(const std::string& path, std::shared_ptr<Directory>* directory) {
  bool can_sync = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A directory that may be searched but not read still serves as a handle.
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    can_sync = false;
  }
  if (fd < 0) return errno_status(errno);
  *directory = std::make_shared<Directory>(path, fd, can_sync);
  return Status::ok();
}

}  // namespace zemra
