#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/posix_temporaries.h"

namespace zemra {

namespace {

// The extended attribute that holds a file's access ACL on Linux.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* SOURCE_CHANGED = "File changed while it was read";

// strerror_r's GNU form returns the text, which may not be in the buffer; the XSI form
// fills the buffer. Either way no other thread's call overwrites the text.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
  return result;
}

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
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A name split into its directory (as given, "." when there is none) and its last part.
struct SplitName {
  std::string directory;
  std::string leaf;
};

SplitName split_name(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// One open handle on the directory an input and its outputs live in.
struct Directory {
  Directory(std::string named, int raw, bool syncable)
      : path(std::move(named)), fd(raw), can_sync(syncable) {}
  std::string path;  // as named, to recognise outputs meant for it
  Descriptor fd;
  bool can_sync;  // opened for reading, not only as a path
};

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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_contents_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, const struct stat& info, std::shared_ptr<Directory> directory)
      : fd_(fd), info_(info), directory_(std::move(directory)) {}

  // A stream was opened without waiting, so that its kind could be checked first; it is
  // read as a shell would, waiting for a FIFO's first writer and for data. It is not
  // opened again to wait: a writer that came and went meanwhile would leave that open
  // waiting for ever, and its bytes unread.
  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    bool wait = !S_ISREG(info_.st_mode) && !waited_;
    for (;;) {
      if (wait) {
        Status status = wait_for_data();
        if (!status.is_ok()) return status;
        waited_ = true;
      }
      ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Status::ok();
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return errno_status(errno);
      wait = errno != EINTR;
    }
  }

  Status rewind() override {
    // A FIFO or device gives other bytes, or none, the second time.
    if (!S_ISREG(info_.st_mode)) return errno_status(ESPIPE);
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

  int fd() const { return fd_.get(); }
  const struct stat& info() const { return info_; }
  const std::shared_ptr<Directory>& directory() const { return directory_; }

 private:
  // Until there are bytes to read or, for a FIFO, its writers have come and gone. Before
  // any writer came, a FIFO's read would give the end of input at once.
  Status wait_for_data() {
    struct pollfd ready = {fd_.get(), POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) return errno_status(errno);
    }
    return Status::ok();
  }

  Descriptor fd_;
  struct stat info_;
  std::shared_ptr<Directory> directory_;
  bool waited_ = false;
};

// What a replacement's commit checks the input against.
struct SourceCheck {
  SourceCheck(int raw, const struct stat& opened) : fd(raw), info(opened) {}
  Descriptor fd;  // the input, as read
  struct stat info;
};

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::shared_ptr<Directory> directory, const char* temporary, int slot,
                    std::string final_leaf)
      : fd_(fd), directory_(std::move(directory)), slot_(slot), final_(std::move(final_leaf)) {
    std::memcpy(temporary_, temporary, TEMPORARY_NAME_SIZE);
  }
  ~PosixWritableFile() override {
    // Unplaced, the output is dropped whatever its close gives; placed, it is closed.
    (void)close();
    if (!placed_) ::unlinkat(directory_->fd.get(), temporary_, 0);
    forget_temporary(slot_);
  }

  void check_source_on_commit(std::unique_ptr<SourceCheck> check) { source_ = std::move(check); }
  int fd() const { return fd_.get(); }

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

  CommitStatus commit() override;

 private:
  bool source_unchanged() const;

  Descriptor fd_;
  std::shared_ptr<Directory> directory_;
  char temporary_[TEMPORARY_NAME_SIZE];
  int slot_;
  std::string final_;
  std::unique_ptr<SourceCheck> source_;  // set for a replacement
  bool placed_ = false;
};

// The name still leads to the file that was read (through a link too, as the open went),
// and that file has neither grown nor been written since.
bool PosixWritableFile::source_unchanged() const {
  struct stat named;
  struct stat now;
  if (::fstatat(directory_->fd.get(), final_.c_str(), &named, 0) != 0) return false;
  if (::fstat(source_->fd.get(), &now) != 0) return false;
  return same_file(named, source_->info) && same_file(now, source_->info) &&
         same_contents_state(now, source_->info);
}

CommitStatus PosixWritableFile::commit() {
  Status closed = close();
  if (!closed.is_ok()) return CommitStatus{closed, false};
  if (source_ != nullptr && !source_unchanged()) {
    return CommitStatus{Status::error(SOURCE_CHANGED), true};
  }
  int dir = directory_->fd.get();
  if (::renameat(dir, temporary_, dir, final_.c_str()) != 0) {
    return CommitStatus{errno_status(errno), false};
  }
  placed_ = true;
  forget_temporary(slot_);
  slot_ = -1;
  // The replacement survives a power cut only once the directory is on the disk too.
  // The rename has happened: a failed flush of the directory changes nothing to report.
  if (source_ != nullptr && directory_->can_sync) (void)::fsync(dir);
  return CommitStatus{};
}

}  // namespace

PosixFileSystem::PosixFileSystem() {
  umask_ = ::umask(0);
  ::umask(umask_);
}

std::unique_ptr<FileSystem> make_file_system() {
  return std::make_unique<PosixFileSystem>();
}

Status PosixFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  SplitName split = split_name(name);
  if (split.leaf.empty()) return errno_status(EISDIR);
  std::shared_ptr<Directory> directory;
  Status status = open_directory(split.directory, &directory);
  if (!status.is_ok()) return status;
  // Without waiting: a FIFO with no writer must not stall the run before its kind is seen.
  int raw = ::openat(directory->fd.get(), split.leaf.c_str(),
                     O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return errno_status(errno);
  Descriptor fd(raw);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return errno_status(errno);
  if (S_ISDIR(info.st_mode)) return errno_status(EISDIR);
  if (S_ISREG(info.st_mode)) {
    // Regular files never wait; reads are plain blocking reads from here on.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  *file = std::make_unique<PosixReadableFile>(fd.release(), info, std::move(directory));
  return Status::ok();
}

namespace {

// Ignores the errors of a file system that keeps no ACLs, or a file that has none.
Status acl_status(int result) {
  if (result == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
    return Status::ok();
  }
  return errno_status(errno);
}

// A new file beside the input grants no one more than the input does, and never locks
// out its owner: an ACL inherited from the directory goes, and so do the group bits when
// the directory gave the file another group than the input's.
Status set_beside_attributes(int fd, const struct stat& source, mode_t umask) {
  struct stat made;
  if (::fstat(fd, &made) != 0) return errno_status(errno);
  mode_t mode = 0600 | (source.st_mode & 066 & ~umask);
  if (made.st_gid != source.st_gid) mode &= ~static_cast<mode_t>(070);
  Status status = acl_status(::fremovexattr(fd, ACCESS_ACL));
  if (!status.is_ok()) return status;
  if (::fchmod(fd, mode) != 0) return errno_status(errno);
  return Status::ok();
}

// The replacement takes the input's owner, group, mode and access ACL. When the group
// cannot be kept, neither its bits nor the ACL are, so no other group gains the data.
Status set_replacement_attributes(int fd, int source_fd, const struct stat& source) {
  mode_t mode = source.st_mode & 07777;
  bool group_kept = true;
  if (::fchown(fd, source.st_uid, source.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), source.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(070);
    group_kept = false;
  }
  std::vector<char> acl;
  ssize_t size = group_kept ? ::fgetxattr(source_fd, ACCESS_ACL, nullptr, 0) : -1;
  if (size > 0) {
    acl.resize(static_cast<size_t>(size));
    size = ::fgetxattr(source_fd, ACCESS_ACL, acl.data(), acl.size());
  }
  if (::fchmod(fd, mode) != 0) return errno_status(errno);
  if (size > 0) {
    if (::fsetxattr(fd, ACCESS_ACL, acl.data(), static_cast<size_t>(size), 0) != 0) {
      return errno_status(errno);
    }
    return Status::ok();
  }
  // An ACL inherited from the directory, which the input lacks, goes.
  Status status = acl_status(::fremovexattr(fd, ACCESS_ACL));
  if (!status.is_ok()) return status;
  return ::fchmod(fd, mode) == 0 ? Status::ok() : errno_status(errno);
}

// The checks made before anything is created: the names fit, and a file beside the input
// is not the input itself under another name, nor a directory.
Status check_output_name(const Directory& directory, const std::string& leaf,
                         const std::string& fitting_leaf, CreateMode mode,
                         const struct stat& source) {
  long limit = ::fpathconf(directory.fd.get(), _PC_NAME_MAX);
  if (limit > 0 && (leaf.size() > static_cast<size_t>(limit) ||
                    fitting_leaf.size() > static_cast<size_t>(limit))) {
    return errno_status(ENAMETOOLONG);
  }
  if (mode == CreateMode::kReplacement) {
    if (!S_ISREG(source.st_mode)) return Status::error("Input is not a regular file");
    return Status::ok();
  }
  struct stat existing;
  if (::fstatat(directory.fd.get(), leaf.c_str(), &existing, 0) == 0 &&
      same_file(existing, source)) {
    return Status::error("Output is the input file");
  }
  if (::fstatat(directory.fd.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode)) {
    return errno_status(EISDIR);
  }
  return Status::ok();
}

// Creates a fresh temporary in the directory: exclusively, never through a link, private
// to the owner. It is recorded for the signal handler before it exists.
Status create_temporary(const std::shared_ptr<Directory>& directory, std::string final_leaf,
                        std::unique_ptr<PosixWritableFile>* file) {
  constexpr int TRIES = 16;
  for (int attempt = 0; attempt < TRIES; ++attempt) {
    char name[TEMPORARY_NAME_SIZE];
    make_temporary_name(name);
    TemporaryMaking making;
    int slot = record_temporary(directory->fd.get(), name);
    if (slot < 0) return errno_status(EMFILE);
    int fd = ::openat(directory->fd.get(), name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *file = std::make_unique<PosixWritableFile>(fd, directory, name, slot, std::move(final_leaf));
      return Status::ok();
    }
    int error = errno;
    forget_temporary(slot);
    if (error != EEXIST) return errno_status(error);
  }
  return errno_status(EEXIST);
}

}  // namespace

Status PosixFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                      std::unique_ptr<WritableFile>* file) {
  const auto* input = dynamic_cast<const PosixReadableFile*>(&source);
  if (input == nullptr) return errno_status(EINVAL);
  const std::shared_ptr<Directory>& directory = input->directory();
  SplitName name = split_name(request.name);
  SplitName fitting = split_name(request.fitting_name);
  if (name.directory != directory->path || fitting.directory != directory->path) {
    return errno_status(EXDEV);
  }
  Status status =
      check_output_name(*directory, name.leaf, fitting.leaf, request.mode, input->info());
  if (!status.is_ok()) return status;
  std::unique_ptr<PosixWritableFile> output;
  status = create_temporary(directory, std::move(name.leaf), &output);
  if (!status.is_ok()) return status;
  if (request.mode == CreateMode::kReplacement) {
    auto check =
        std::make_unique<SourceCheck>(::fcntl(input->fd(), F_DUPFD_CLOEXEC, 0), input->info());
    if (check->fd.get() < 0) return errno_status(errno);
    status = set_replacement_attributes(output->fd(), input->fd(), input->info());
    output->check_source_on_commit(std::move(check));
  } else {
    status = set_beside_attributes(output->fd(), input->info(), umask_);
  }
  if (!status.is_ok()) return status;  // the temporary goes with `output`
  *file = std::move(output);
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

}  // namespace zemra
