#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// strerror_r's GNU form returns the text, which may not be in the buffer; the XSI form
// fills the buffer. Either way no other thread's call overwrites the text.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
  return result;
}

Status errno_status(int error) {
  char buffer[256];
  buffer[0] = '\0';
  return Status::error(error_text(::strerror_r(error, buffer, sizeof buffer), buffer));
}

// Owns one descriptor; closes it on destruction unless it was closed already.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Status::ok();
      }
      if (errno != EINTR) return errno_status(errno);
    }
  }

  Status rewind() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) == static_cast<off_t>(-1)) return errno_status(errno);
    return Status::ok();
  }

  bool can_read_at() const override { return S_ISREG(info_.st_mode); }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    while (*got < size) {
      ssize_t n = ::pread(fd_.get(), buffer + *got, size - *got, static_cast<off_t>(offset + *got));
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

  const struct stat& info() const { return info_; }

 private:
  Descriptor fd_;
  struct stat info_;
};

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}

  Status append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_status(errno);
      }
      if (n == 0) return errno_status(ENOSPC);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::ok();
  }

  Status sync() override {
    if (::fsync(fd_.get()) != 0 && errno != EINVAL) return errno_status(errno);
    return Status::ok();
  }

  Status close() override {
    int fd = fd_.release();
    if (fd < 0) return Status::ok();
    // Linux closes the descriptor even when close() reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return errno_status(errno);
    return Status::ok();
  }

 private:
  Descriptor fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Gives a replacement file the input's owner, group and permission bits. When the group
// cannot be kept, its bits are dropped, so no other group gains access to the data.
Status copy_attributes(int fd, const struct stat& source) {
  mode_t mode = source.st_mode & 07777;
  if (::fchown(fd, source.st_uid, source.st_gid) != 0) {
    if (::fchown(fd, static_cast<uid_t>(-1), source.st_gid) != 0) mode &= ~static_cast<mode_t>(070);
  }
  if (::fchmod(fd, mode) != 0) return errno_status(errno);
  return Status::ok();
}

}  // namespace

Status PosixFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  int raw = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return errno_status(errno);
  Descriptor fd(raw);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return errno_status(errno);
  if (S_ISDIR(info.st_mode)) return errno_status(EISDIR);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  *file = std::make_unique<PosixReadableFile>(fd.release(), info);
  return Status::ok();
}

namespace {

// A replacement always goes into a fresh inode created private to the owner: an existing
// regular file at the name is unlinked first, so a hard link there to some other file
// never gets the result, and a symbolic link, FIFO or device there is refused.
Status create_replacement(const std::string& name, const struct stat& source, int* fd) {
  // Only a regular file can be replaced by one: renaming over a device or FIFO would
  // destroy the node itself.
  if (!S_ISREG(source.st_mode)) return Status::error("Input is not a regular file");
  struct stat existing;
  if (::lstat(name.c_str(), &existing) == 0) {
    if (same_file(existing, source)) return Status::error("Output is the input file");
    if (!S_ISREG(existing.st_mode)) return Status::error("Output is not a regular file");
    if (::unlink(name.c_str()) != 0) return errno_status(errno);
  } else if (errno != ENOENT) {
    return errno_status(errno);
  }
  int raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return errno_status(errno);
  Descriptor created(raw);
  Status status = copy_attributes(created.get(), source);
  if (!status.is_ok()) {
    ::unlink(name.c_str());
    return status;
  }
  *fd = created.release();
  return Status::ok();
}

// A file beside the input is opened like a shell redirection would open it, but without
// truncation until it is known not to be the input itself (a hard or symbolic link).
Status create_beside(const std::string& name, const struct stat& source, int* fd) {
  int raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, source.st_mode & 0777);
  if (raw < 0) return errno_status(errno);
  Descriptor opened(raw);
  struct stat info;
  if (::fstat(opened.get(), &info) != 0) return errno_status(errno);
  if (same_file(info, source)) return Status::error("Output is the input file");
  if (S_ISREG(info.st_mode)) {
    // An existing file never grants more access to the data than the input does.
    mode_t narrowed = info.st_mode & 07777 & (source.st_mode | ~static_cast<mode_t>(0777));
    if (narrowed != (info.st_mode & 07777) && ::fchmod(opened.get(), narrowed) != 0) {
      return errno_status(errno);
    }
    // An empty file is left alone: on ext4 a truncation to zero makes close() start
    // writing the new data back at once, which costs a fresh output dearly.
    if (info.st_size != 0 && ::ftruncate(opened.get(), 0) != 0) return errno_status(errno);
  }
  *fd = opened.release();
  return Status::ok();
}

}  // namespace

Status PosixFileSystem::create_write(const std::string& name, const ReadableFile& source,
                                     CreateMode mode, std::unique_ptr<WritableFile>* file) {
  const auto* input = dynamic_cast<const PosixReadableFile*>(&source);
  if (input == nullptr) return errno_status(EINVAL);
  int fd = -1;
  Status status = mode == CreateMode::kReplacement ? create_replacement(name, input->info(), &fd)
                                                   : create_beside(name, input->info(), &fd);
  if (!status.is_ok()) return status;
  *file = std::make_unique<PosixWritableFile>(fd);
  return Status::ok();
}

Status PosixFileSystem::rename_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_status(errno);
  return Status::ok();
}

std::unique_ptr<FileSystem> make_file_system() {
  return std::make_unique<PosixFileSystem>();
}

Status PosixFileSystem::remove(const std::string& name) {
  if (::unlink(name.c_str()) != 0) return errno_status(errno);
  return Status::ok();
}

Status PosixFileSystem::file_identity(const std::string& name, FileIdentity* id) {
  *id = FileIdentity();
  // lstat first: most names are no link, or nothing at all, and one call tells.
  struct stat info;
  if (::lstat(name.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::ok();
    return errno_status(errno);
  }
  if (S_ISLNK(info.st_mode) && ::stat(name.c_str(), &info) != 0) {
    // A link that leads nowhere: its target may be created later, by anyone.
    if (errno == ENOENT || errno == ENOTDIR) return Status::error("Dangling symbolic link");
    return errno_status(errno);
  }
  *id = FileIdentity{true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return Status::ok();
}
