#include "platform/posix_readable_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_leases.h"
#include "platform/posix_temporaries.h"

namespace zemra {

// A stream was opened without waiting, so that its kind could be checked first; it is
// read as a shell would, waiting for a FIFO's first writer and for data. It is not
// opened again to wait: a writer that came and went meanwhile would leave that open
// waiting for ever, and its bytes unread.
Status PosixReadableFile::read(char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  if (ends_here()) return Status::ok();
  end_look_fresh_ = false;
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
      position_ += *got;
      handed_out(position_);
      return Status::ok();
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return errno_status(errno);
    if (errno != EINTR && S_ISREG(info_.st_mode)) {
      // A regular file that asks to wait, which no local file system does: poll would not
      // wait for it, so its reads block from here on.
      if (!stop_nonblocking(fd_.get())) return errno_status(errno);
      continue;
    }
    wait = errno != EINTR;
  }
}

// A regular file read up to the size it had when opened ends there when a look finds it so
// still: the look tells the end as the read after it would, and stands as the look after the
// last read (see now()). Asked once a pass, and never where the size says nothing of the bytes
// (a /proc file has none) or a read by offset may run meanwhile.
bool PosixReadableFile::ends_here() {
  if (end_looked_ || !S_ISREG(info_.st_mode) || through_proc_ || position_ == 0 ||
      position_ != static_cast<uint64_t>(info_.st_size) || read_at_made_.load()) {
    return false;
  }
  end_looked_ = true;
  if (::fstat(fd_.get(), &end_look_) != 0 || end_look_.st_size != info_.st_size) return false;
  end_look_fresh_ = true;
  return true;
}

Status PosixReadableFile::now(struct stat* info) const {
  if (!read_at_made_.load() && end_look_fresh_) {
    *info = end_look_;
    return Status::ok();
  }
  if (::fstat(fd_.get(), info) != 0) return errno_status(errno);
  return Status::ok();
}

Status PosixReadableFile::rewind() {
  // A FIFO or device gives other bytes, or none, the second time; a /proc link's file is
  // read once, as the stream it usually is.
  if (!S_ISREG(info_.st_mode) || through_proc_) return errno_status(ESPIPE);
  if (::lseek(fd_.get(), 0, SEEK_SET) == static_cast<off_t>(-1)) return errno_status(errno);
  position_ = 0;
  end_looked_ = false;
  end_look_fresh_ = false;
  return Status::ok();
}

Status PosixReadableFile::read_at(uint64_t offset, char* buffer, size_t size, size_t* got) {
  read_at_made_.store(true);
  Status status = read_fully_at(fd_.get(), offset, buffer, size, got);
  if (!status.is_ok()) return status;
  // A read at or past the end hands out nothing, whatever its offset.
  if (*got != 0) handed_out(offset + *got);
  return Status::ok();
}

void PosixReadableFile::handed_out(uint64_t end) {
  uint64_t seen = handed_.load(std::memory_order_relaxed);
  while (seen < end && !handed_.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
  }
}

Status PosixReadableFile::check_not_cut() const {
  if (!S_ISREG(info_.st_mode)) return Status::ok();
  struct stat now;
  Status status = this->now(&now);
  if (!status.is_ok()) return status;
  if (static_cast<uint64_t>(now.st_size) < handed_.load()) return Status::error(SOURCE_CHANGED);
  return Status::ok();
}

PosixReadableFile::~PosixReadableFile() {
  release_lease(lease_);
}

// The lease is taken on the descriptor the pass reads, and what the file was is taken
// again once it holds: a write between the open and the lease shows in that look. A small
// file is not watched: the pass's hash of it costs less than the lease's calls.
bool PosixReadableFile::watch() {
  constexpr off_t LEASE_MIN_SIZE = off_t{64} << 10;
  if (!S_ISREG(info_.st_mode) || info_.st_size < LEASE_MIN_SIZE || lease_ >= 0) {
    return lease_ >= 0;
  }
  install_lease_signal_handler();
  lease_ = hold_read_lease(fd_.get());
  if (lease_ < 0) return false;
  struct stat now;
  if (::fstat(fd_.get(), &now) != 0 || !same_file(now, info_)) {
    release_lease(lease_);
    lease_ = -1;
    return false;
  }
  base_ = now;
  return true;
}

// Under an unbroken lease no one has written or cut the file since it was taken, whatever
// its times say (a rename or a chmod changes the change time only).
Status PosixReadableFile::look(InputLook* look) const {
  *look = InputLook();
  if (!S_ISREG(info_.st_mode)) return Status::ok();
  struct stat now;
  Status status = this->now(&now);
  if (!status.is_ok()) return status;
  look->size = static_cast<uint64_t>(now.st_size);
  if (lease_ >= 0) {
    look->changed = lease_broken(lease_) || now.st_size != base_.st_size;
    return Status::ok();
  }
  look->changed = now.st_size != base_.st_size || now.st_mtim.tv_sec != base_.st_mtim.tv_sec ||
                  now.st_mtim.tv_nsec != base_.st_mtim.tv_nsec ||
                  now.st_ctim.tv_sec != base_.st_ctim.tv_sec ||
                  now.st_ctim.tv_nsec != base_.st_ctim.tv_nsec;
  return Status::ok();
}

// Until there are bytes to read or, for a FIFO, its writers have come and gone. Before
// any writer came, a FIFO's read would give the end of input at once.
Status PosixReadableFile::wait_for_data() {
  struct pollfd ready = {fd_.get(), POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return errno_status(errno);
  }
  return Status::ok();
}

namespace {

// Without openat2: the leaf lies in a /proc directory, or is a link into one.
bool looks_through_proc(int dir_fd, const std::string& leaf) {
  struct statfs fs;
  if (::fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
  char target[64];
  ssize_t n = ::readlinkat(dir_fd, leaf.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strncmp(target, "/proc/", 6) == 0 || std::strncmp(target, "/dev/fd/", 8) == 0;
}

// Opens the leaf, and tells whether the way to it went through a /proc link to an open
// file: such a link is refused by openat2's RESOLVE_NO_MAGICLINKS, and then opened as
// any other name.
int open_leaf(int dir_fd, const std::string& leaf, int flags, bool* through_proc) {
  *through_proc = false;
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir_fd, leaf.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ELOOP && errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  bool unsure = errno != ELOOP;
  int plain = ::openat(dir_fd, leaf.c_str(), flags);
  if (plain >= 0) *through_proc = !unsure || looks_through_proc(dir_fd, leaf);
  return plain;
}

constexpr off_t SMALL_INPUT_SIZE = 64 << 10;

}  // namespace

Status open_input(const std::string& name, DirectoryHandles* directories,
                  std::unique_ptr<PosixReadableFile>* file) {
  SplitName split = split_name(name);
  if (split.leaf.empty()) return errno_status(EISDIR);
  std::shared_ptr<Directory> directory;
  Status status = directories->open(split.directory, &directory);
  if (!status.is_ok()) return status;
  // Without waiting: a FIFO with no writer must not stall the run before its kind is seen.
  // A regular file keeps the flag, which changes nothing for it where reads never wait (every
  // local file system); where one asks to wait after all, its reads block from then on.
  bool through_proc = false;
  int raw = open_leaf(directory->fd.get(), split.leaf, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      &through_proc);
  if (raw < 0) return errno_status(errno);
  Descriptor fd(raw);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return errno_status(errno);
  if (S_ISDIR(info.st_mode)) return errno_status(EISDIR);
#ifdef POSIX_FADV_SEQUENTIAL
  // A file read in a block or two has no read-ahead to tune.
  if (S_ISREG(info.st_mode) && info.st_size > SMALL_INPUT_SIZE) {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
#endif
  *file =
      std::make_unique<PosixReadableFile>(fd.release(), info, std::move(directory), through_proc);
  return Status::ok();
}

}  // namespace zemra
