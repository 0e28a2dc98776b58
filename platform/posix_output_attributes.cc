#include "platform/posix_output_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace zemra {

namespace {

// The extended attribute that holds a file's access ACL on Linux.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
// Capabilities belong to the file that was granted them, never to a copy.
constexpr const char* CAPABILITIES = "security.capability";
// Inode flags that describe how a file is kept, not what may be done to it: append-only
// and immutable would refuse the result's own rename.
constexpr unsigned KEPT_FLAGS = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL |
                                FS_COMPR_FL | FS_NOCOMP_FL | FS_NOTAIL_FL;

// Ignores the errors of a file system that keeps no ACLs, or a file that has none.
Status acl_status(int result) {
  if (result == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
    return Status::ok();
  }
  return errno_status(errno);
}

// An attribute the process may not set, or the file system cannot keep, is left out;
// one that failed otherwise (no space) is a failure.
bool may_skip_attribute(int error) {
  return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EINVAL || error == ENODATA;
}

// Reads an attribute of `fd` into `value`; an attribute that grew meanwhile is read again.
ssize_t read_attribute(int fd, const char* name, std::vector<char>* value) {
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size <= 0) return size;
    value->resize(static_cast<size_t>(size));
    size = ::fgetxattr(fd, name, value->data(), value->size());
    if (size >= 0 || errno != ERANGE) return size;
  }
  return -1;
}

// Copies every extended attribute but the access ACL and capabilities.
Status copy_attributes(int fd, int source_fd) {
  std::vector<char> names;
  ssize_t size = ::flistxattr(source_fd, nullptr, 0);
  if (size > 0) {
    names.resize(static_cast<size_t>(size));
    size = ::flistxattr(source_fd, names.data(), names.size());
  }
  if (size <= 0) return Status::ok();
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (std::strcmp(name, ACCESS_ACL) == 0 || std::strcmp(name, CAPABILITIES) == 0) continue;
    ssize_t length = read_attribute(source_fd, name, &value);
    if (length < 0) continue;  // gone meanwhile, or not to be read
    if (::fsetxattr(fd, name, value.data(), static_cast<size_t>(length), 0) != 0 &&
        !may_skip_attribute(errno)) {
      return errno_status(errno);
    }
  }
  return Status::ok();
}

// Sets the flags of KEPT_FLAGS the input has; a file system without them keeps none.
void copy_flags(int fd, int source_fd) {
  int source_flags = 0;
  int flags = 0;
  if (::ioctl(source_fd, FS_IOC_GETFLAGS, &source_flags) != 0) return;
  int kept = source_flags & static_cast<int>(KEPT_FLAGS);
  if (kept == 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
  flags |= kept;
  (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);  // a flag refused is one it cannot keep
}

}  // namespace

Status check_output_name(const Directory& directory, const std::string& leaf,
                         const std::string& fitting_leaf, CreateMode mode,
                         const struct stat& source, bool source_through_proc, bool* stands) {
  *stands = false;
  long limit = directory.name_max();
  if (limit > 0 && (leaf.size() > static_cast<size_t>(limit) ||
                    fitting_leaf.size() > static_cast<size_t>(limit))) {
    return errno_status(ENAMETOOLONG);
  }
  if (mode == CreateMode::kReplacement) {
    if (!S_ISREG(source.st_mode) || source_through_proc) {
      return Status::error("Input is not a regular file");
    }
    return Status::ok();
  }
  int dir = directory.fd.get();
  // The entry itself first: most often there is none, and one call tells.
  struct stat existing;
  if (::fstatat(dir, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) return Status::ok();
  *stands = true;
  struct stat target = existing;
  bool leads = !S_ISLNK(existing.st_mode) || ::fstatat(dir, leaf.c_str(), &target, 0) == 0;
  if (leads && same_file(target, source)) return Status::error("Output is the input file");
  if (S_ISDIR(existing.st_mode)) return errno_status(EISDIR);
  // A file the user may not write is kept, as opening it for writing would keep it.
  if (S_ISREG(existing.st_mode) &&
      ::faccessat(dir, leaf.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == EACCES) {
    return errno_status(EACCES);
  }
  return Status::ok();
}

mode_t beside_mode(const struct stat& source, mode_t umask) {
  return 0600 | (source.st_mode & 066 & ~umask);
}

// The file may have been made with its mode already (see beside_mode): the mode is set only
// where it differs, once the ACL is gone, whose removal leaves the mode as it was.
Status set_beside_attributes(int fd, const struct stat& source, mode_t umask, struct stat* made) {
  Status status = acl_status(::fremovexattr(fd, ACCESS_ACL));
  if (!status.is_ok()) return status;
  if (::fstat(fd, made) != 0) return errno_status(errno);
  mode_t mode = beside_mode(source, umask);
  if (made->st_gid != source.st_gid) mode &= ~static_cast<mode_t>(070);
  if ((made->st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return errno_status(errno);
  return Status::ok();
}

Status set_replacement_attributes(int fd, int source_fd, const struct stat& source) {
  mode_t mode = source.st_mode & 01777;
  bool group_kept = true;
  if (::fchown(fd, source.st_uid, source.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), source.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(070);
    group_kept = false;
  }
  std::vector<char> acl;
  ssize_t size = group_kept ? read_attribute(source_fd, ACCESS_ACL, &acl) : -1;
  if (::fchmod(fd, mode) != 0) return errno_status(errno);
  Status status = Status::ok();
  if (size > 0) {
    if (::fsetxattr(fd, ACCESS_ACL, acl.data(), static_cast<size_t>(size), 0) != 0) {
      return errno_status(errno);
    }
  } else {
    // An ACL inherited from the directory, which the input lacks, goes.
    status = acl_status(::fremovexattr(fd, ACCESS_ACL));
    if (!status.is_ok()) return status;
    if (::fchmod(fd, mode) != 0) return errno_status(errno);
  }
  status = copy_attributes(fd, source_fd);
  if (!status.is_ok()) return status;
  copy_flags(fd, source_fd);
  return Status::ok();
}

}  // namespace zemra
