#include "platform/posix_output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix_leases.h"
#include "platform/posix_temporaries.h"
#include "platform/test_seams.h"

namespace zemra {

namespace {

std::atomic<bool> unnamed_allowed{true};
std::atomic<void (*)()> exchange_hook{nullptr};

constexpr int NAME_TRIES = 16;

// The path through which an open descriptor can be linked into a directory.
void proc_path(int fd, char (&path)[40]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Gives the unnamed file `fd` the name `name` in `dir`, never over an existing one.
int link_descriptor(int fd, int dir, const char* name) {
  // Refused once, for want of the capability it asks for, the link by descriptor is not
  // tried again: the process keeps its capabilities, and the /proc link serves as well.
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
    by_descriptor.store(false, std::memory_order_relaxed);
  }
  char path[40];
  proc_path(fd, path);
  return ::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW);
}

// Whether an unnamed file can be given a name later: the /proc link leads to it, or the
// process may link a descriptor itself. Asked of the first one, once.
bool can_name_later(int fd) {
  static const bool can = [fd] {
    char path[40];
    proc_path(fd, path);
    struct stat through_proc;
    struct stat direct;
    return ::stat(path, &through_proc) == 0 && ::fstat(fd, &direct) == 0 &&
           same_file(through_proc, direct);
  }();
  return can;
}

// The bytes, size or modification time differ from the input's as opened.
bool contents_changed(const struct stat& now, const struct stat& opened) {
  return now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec;
}

bool status_changed(const struct stat& now, const struct stat& opened) {
  return now.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::shared_ptr<Directory> directory, std::string final_leaf)
      : fd_(fd), directory_(std::move(directory)), final_(std::move(final_leaf)) {}
  ~PosixWritableFile() override;

  // The file has the recorded temporary name `name` (in `slot`).
  void named(const char* name, int slot) {
    std::memcpy(temporary_, name, TEMPORARY_NAME_SIZE);
    slot_ = slot;
    has_name_ = true;
  }
  void check_source_on_commit(std::unique_ptr<SourceCheck> check) { source_ = std::move(check); }
  void expect_name_taken() { name_taken_ = true; }
  void note_identity(const struct stat& made) {
    identity_ = made;
    identity_known_ = true;
  }

  Status append(std::string_view data) override;
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override;
  Status sync() override;
  Status sync_directory() override;
  Status close() override;
  CommitStatus commit() override;

 private:
  Status give_private_name();
  // Lets go of the descriptor an unnamed output kept.
  Status close_descriptor();
  // Gives an unnamed output its final name, where nothing stands there yet, and lets go of
  // its descriptor. `*taken` is false when a name stood there.
  CommitStatus link_into_place(bool* taken);
  bool source_unchanged() const;
  CommitStatus replace();
  CommitStatus rename_into_place();
  CommitStatus placed();
  // Removes the private name of an output that is not placed, and forgets it.
  void drop_name();

  Descriptor fd_;
  std::shared_ptr<Directory> directory_;
  std::string final_;
  char temporary_[TEMPORARY_NAME_SIZE] = {};
  int slot_ = -1;
  bool has_name_ = false;
  bool waiting_unnamed_ = false;  // closed, its descriptor kept until the commit
  Status close_error_ = Status::ok();
  std::unique_ptr<SourceCheck> source_;  // set for a replacement
  bool placed_ = false;
  struct stat identity_ {};  // the device and inode, where identity_known_
  bool identity_known_ = false;
  bool name_taken_ = false;  // something stood at the final name when the output was made
  // What stood at the final name just before the rename over it, open as a path only, so
  // that freeing an old file's blocks waits for this object to go rather than lengthen the
  // rename. Nothing is read or written through it.
  Descriptor replaced_{-1};
};

PosixWritableFile::~PosixWritableFile() {
  // Unplaced, the output is dropped whatever its close gives; placed, it is closed.
  int fd = fd_.release();
  if (fd >= 0) ::close(fd);
  if (!placed_ && has_name_) ::unlinkat(directory_->fd.get(), temporary_, 0);
  forget_temporary(slot_);
}

Status PosixWritableFile::append(std::string_view data) {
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

// Opened for reading too, so that a long line can be compared with one written before it.
Status PosixWritableFile::read_at(uint64_t offset, char* buffer, size_t size, size_t* got) {
  return read_fully_at(fd_.get(), offset, buffer, size, got);
}

Status PosixWritableFile::sync() {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return errno_status(errno);
  return Status::ok();
}

// Gives a fresh private name in `dir` to what `make(name)` makes there (0 when made, else
// -1 and errno), recorded for the signal handler in the same step as it is made; then
// `made(name, slot)`. A name taken already is tried again with another.
template <typename Make, typename Made>
Status make_at_private_name(int dir, Make make, Made made) {
  for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
    char name[TEMPORARY_NAME_SIZE];
    make_temporary_name(name);
    TemporaryMaking making;
    int slot = record_temporary(dir, name);
    if (slot < 0) return errno_status(EMFILE);
    if (make(name) == 0) {
      made(name, slot);
      return Status::ok();
    }
    int error = errno;
    forget_temporary(slot);
    if (error != EEXIST) return errno_status(error);
  }
  return errno_status(EEXIST);
}

Status PosixWritableFile::give_private_name() {
  int dir = directory_->fd.get();
  return make_at_private_name(
      dir, [&](const char* name) { return link_descriptor(fd_.get(), dir, name); },
      [&](const char* name, int slot) { named(name, slot); });
}

// An unnamed file keeps its descriptor until its commit, so that it has no name while it
// waits for its turn: the callers keep no more than OUTPUTS_WAITING_OPEN_MAX so.
Status PosixWritableFile::close() {
  if (fd_.get() < 0 || waiting_unnamed_) return close_error_;
  if (!has_name_) {
    waiting_unnamed_ = true;
    // A rename over a file may first write the new one's data out (ext4 and btrfs do):
    // begun here, on the thread that made the output, it leaves the rename short.
    if (name_taken_ && source_ == nullptr) {
      ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return close_error_;
  }
  close_error_ = close_descriptor();
  return close_error_;
}

Status PosixWritableFile::close_descriptor() {
  waiting_unnamed_ = false;
  // Linux closes the descriptor even when close() reports EINTR; never retry.
  if (::close(fd_.release()) != 0 && errno != EINTR) return errno_status(errno);
  return Status::ok();
}

// The name still leads to the file that was read (through a link too, as the open went),
// and that file has been neither written nor changed since.
bool PosixWritableFile::source_unchanged() const {
  struct stat named;
  struct stat now;
  if (::fstatat(directory_->fd.get(), final_.c_str(), &named, 0) != 0) return false;
  if (::fstat(source_->fd.get(), &now) != 0) return false;
  return same_file(named, source_->info) && same_file(now, source_->info) &&
         !contents_changed(now, source_->info) && !status_changed(now, source_->info) &&
         !lease_broken(source_->lease);
}

CommitStatus PosixWritableFile::placed() {
  placed_ = true;
  forget_temporary(slot_);
  slot_ = -1;
  return CommitStatus{Status::ok(), false};
}

// The result and the input exchange names, and the input is looked at once more where it
// now stands: a write that came after the first look is seen, and the names go back.
// Without the exchange, one rename replaces the input.
CommitStatus PosixWritableFile::replace() {
  if (!source_unchanged()) return CommitStatus{Status::error(SOURCE_CHANGED), true};
  if (void (*hook)() = exchange_hook.load()) hook();
  int dir = directory_->fd.get();
  if (::renameat2(dir, temporary_, dir, final_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return CommitStatus{errno_status(errno), false};
    }
    if (::renameat(dir, temporary_, dir, final_.c_str()) != 0) {
      return CommitStatus{errno_status(errno), false};
    }
  } else {
    // The exchange moved the input, so its change time is no longer the one to compare. What
    // it moved must be the input: a file renamed over the name since the first look (an
    // editor's save, `sed -i`) would otherwise be dropped with the private name.
    struct stat now;
    struct stat moved;
    if (::fstat(source_->fd.get(), &now) != 0 || contents_changed(now, source_->info) ||
        lease_broken(source_->lease) || ::fstatat(dir, temporary_, &moved, 0) != 0 ||
        !same_file(moved, source_->info)) {
      if (::renameat2(dir, temporary_, dir, final_.c_str(), RENAME_EXCHANGE) != 0 &&
          ::renameat(dir, temporary_, dir, final_.c_str()) != 0) {
        // The changed input keeps the private name rather than be lost.
        has_name_ = false;
        forget_temporary(slot_);
        slot_ = -1;
      }
      return CommitStatus{Status::error(SOURCE_CHANGED), true};
    }
    ::unlinkat(dir, temporary_, 0);  // the input as it was read
  }
  release_lease(source_->lease);
  source_->lease = -1;
  return placed();
}

CommitStatus PosixWritableFile::rename_into_place() {
  int dir = directory_->fd.get();
  if (::renameat(dir, temporary_, dir, final_.c_str()) != 0) {
    return CommitStatus{errno_status(errno), false};
  }
  return placed();
}

void PosixWritableFile::drop_name() {
  if (has_name_) ::unlinkat(directory_->fd.get(), temporary_, 0);
  has_name_ = false;
  forget_temporary(slot_);
  slot_ = -1;
}

// The file was linked at its final name but did not close whole: the name goes, unless
// another file has taken it meanwhile.
void unlink_if_same(int dir, const char* name, const struct stat& linked) {
  struct stat now;
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, linked)) {
    ::unlinkat(dir, name, 0);
  }
}

CommitStatus PosixWritableFile::link_into_place(bool* taken) {
  int dir = directory_->fd.get();
  struct stat linked = identity_;
  if (!identity_known_ && ::fstat(fd_.get(), &linked) != 0) {
    return CommitStatus{errno_status(errno), false};
  }
  *taken = false;
  if (link_descriptor(fd_.get(), dir, final_.c_str()) != 0) {
    *taken = errno == EEXIST;
    return CommitStatus{*taken ? Status::ok() : errno_status(errno), false};
  }
  Status closed = close_descriptor();
  if (!closed.is_ok()) {
    unlink_if_same(dir, final_.c_str(), linked);
    return CommitStatus{closed, false};
  }
  return placed();
}

CommitStatus PosixWritableFile::commit() {
  Status closed = close();
  if (!closed.is_ok()) return CommitStatus{closed, false};
  if (waiting_unnamed_ && source_ == nullptr && !name_taken_) {
    // Where its final name is free, the output takes it straight away, and never has a
    // name of its own that a kill could leave behind.
    CommitStatus linked = link_into_place(&name_taken_);
    if (!name_taken_) return linked;
    // The data written out first leaves the rename, the one moment the output has a name
    // of its own, short.
    ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (name_taken_ && source_ == nullptr) {
    // The file the rename replaces is held open, so that its blocks are freed when this
    // output goes rather than inside the rename; taken before the private name, so that the
    // moment a kill could leave that name behind stays short. Another file may take the
    // name meanwhile: then this holds that one, which does no harm.
    replaced_.reset(
        ::openat(directory_->fd.get(), final_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  CommitStatus result{Status::ok(), false};
  {
    // An output still unnamed takes its private name and then the final one with no
    // signal between: one that comes waits for the rename, and finds no name to remove.
    // One that could not take its final name gives its private one up in the same step.
    TemporaryMaking making;
    if (waiting_unnamed_) {
      closed = give_private_name();
      Status let_go = close_descriptor();
      if (closed.is_ok()) closed = let_go;
    }
    result = !closed.is_ok()      ? CommitStatus{closed, false}
             : source_ == nullptr ? rename_into_place()
                                  : replace();
    if (!placed_) drop_name();
  }
  return result;
}

Status PosixWritableFile::sync_directory() {
  if (directory_->can_sync && ::fsync(directory_->fd.get()) != 0 && errno != EINVAL) {
    return errno_status(errno);
  }
  return Status::ok();
}

// Where the file system refuses unnamed files, or they could not be named later.
Status create_named(const std::shared_ptr<Directory>& directory, std::string final_leaf,
                    std::unique_ptr<WritableFile>* file, int* fd) {
  install_temporary_signal_handlers();
  int dir = directory->fd.get();
  int made = -1;
  auto open = [&](const char* name) {
    made = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return made >= 0 ? 0 : -1;
  };
  auto keep = [&](const char* name, int slot) {
    auto output = std::make_unique<PosixWritableFile>(made, directory, std::move(final_leaf));
    output->named(name, slot);
    *fd = made;
    *file = std::move(output);
  };
  return make_at_private_name(dir, open, keep);
}

}  // namespace

SourceCheck::SourceCheck(int raw, const struct stat& opened) : fd(raw), info(opened) {
  // A broken lease is told by SIGIO, which must not end the run.
  install_lease_signal_handler();
  if (raw >= 0) lease = hold_read_lease(raw);
}

SourceCheck::~SourceCheck() {
  release_lease(lease);
}

Status create_output_file(const std::shared_ptr<Directory>& directory, std::string final_leaf,
                          mode_t unnamed_mode, std::unique_ptr<WritableFile>* file, int* fd) {
  if (unnamed_allowed.load()) {
    int made = ::openat(directory->fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, unnamed_mode);
    if (made >= 0 && can_name_later(made)) {
      *fd = made;
      *file = std::make_unique<PosixWritableFile>(made, directory, std::move(final_leaf));
      return Status::ok();
    }
    if (made >= 0) {
      ::close(made);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return errno_status(errno);
    }
  }
  return create_named(directory, std::move(final_leaf), file, fd);
}

void check_source_on_commit(WritableFile* file, std::unique_ptr<SourceCheck> check) {
  static_cast<PosixWritableFile*>(file)->check_source_on_commit(std::move(check));
}

void note_identity(WritableFile* file, const struct stat& made) {
  static_cast<PosixWritableFile*>(file)->note_identity(made);
}

void expect_name_taken(WritableFile* file) {
  static_cast<PosixWritableFile*>(file)->expect_name_taken();
}

void set_exchange_hook(void (*hook)()) {
  exchange_hook.store(hook);
}

void allow_unnamed_outputs(bool allowed) {
  unnamed_allowed.store(allowed);
}

}  // namespace zemra
