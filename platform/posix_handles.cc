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
    } else if (errno != EINTR && !(errno == EAGAIN && stop_nonblocking(fd))) {
      *got = 0;
      return errno_status(errno);
    }
  }
  return Status::ok();
}

bool stop_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if ((flags & O_NONBLOCK) == 0) {
    errno = EAGAIN;  // it blocks already: the wait it asked for stands
    return false;
  }
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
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

long Directory::name_max() const {
  long limit = name_max_.load(std::memory_order_relaxed);
  if (limit == NAME_MAX_UNASKED) {
    errno = 0;
    limit = ::fpathconf(fd.get(), _PC_NAME_MAX);
    // A limit that could not be told is asked again by the next output.
    if (limit >= 0 || errno == 0) name_max_.store(limit, std::memory_order_relaxed);
  }
  return limit;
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

namespace {

// Whether `path` names the directory of `handle` now; `*identity` is the handle's device and
// inode, asked here when `*known` is false.
bool still_names(const Directory& handle, const std::string& path, struct stat* identity,
                 bool* known) {
  // The process never changes its working directory, so "." names the same one throughout,
  // whatever renames befall it.
  if (path == ".") return true;
  if (!*known) {
    if (::fstat(handle.fd.get(), identity) != 0) return false;
    *known = true;
  }
  // The handle keeps its directory in use, so no other directory can take its number
  // meanwhile: the same device and inode are the same directory.
  struct stat named;
  return ::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && same_file(named, *identity);
}

}  // namespace

// Only a handle that may be read is shared: a handle as a path alone, on a directory that
// could not be read, would keep its directory unflushed after it becomes readable.
Status DirectoryHandles::open(const std::string& path, std::shared_ptr<Directory>* directory) {
  std::shared_ptr<Directory> last;
  struct stat identity {};
  bool known = false;
  {
    MutexLock lock(&mutex_);
    last = last_;
    known = identity_known_;
    identity = last_identity_;
  }
  if (last != nullptr && last->can_sync && last->path == path) {
    const bool was_known = known;
    if (still_names(*last, path, &identity, &known)) {
      if (!was_known && known) {
        MutexLock lock(&mutex_);
        if (last_ == last) {
          last_identity_ = identity;
          identity_known_ = true;
        }
      }
      *directory = std::move(last);
      return Status::ok();
    }
  }
  Status status = open_directory(path, directory);
  if (!status.is_ok()) return status;
  MutexLock lock(&mutex_);
  last_ = *directory;
  identity_known_ = false;
  return Status::ok();
}

}  // namespace zemra
