/*
 * Turns requests by name into open inputs and temporary outputs, leaving the byte work to the
 * input and output file classes. An input carries the directory handle it was opened with, and its
 * outputs are made through that handle instead of resolving the path again. Creation runs in a
 * fixed order: checks, then the file, then its attributes, so a request the checks refuse creates
 * no file.
 */
#include "platform/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix_handles.h"
#include "platform/posix_output_attributes.h"
#include "platform/posix_output_file.h"
#include "platform/posix_readable_file.h"

namespace zemra {

PosixFileSystem::PosixFileSystem() {
  // Until the second call puts the mask back it is 0 for the whole process, and a file another
  // thread creates in between gets its full mode.
  umask_ = ::umask(0);
  ::umask(umask_);
}

std::unique_ptr<FileSystem> make_file_system() {
  return std::make_unique<PosixFileSystem>();
}

Status PosixFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  std::unique_ptr<PosixReadableFile> input;
  Status status = open_input(name, &directories_, &input);
  if (status.is_ok()) *file = std::move(input);
  return status;
}

Status PosixFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                      std::unique_ptr<WritableFile>* file) {
  const auto* input = dynamic_cast<const PosixReadableFile*>(&source);
  if (input == nullptr) return errno_status(EINVAL);
  const std::shared_ptr<Directory>& directory = input->directory();
  SplitName name = split_name(request.name);
  SplitName fitting = split_name(request.fitting_name);
  // The directories are compared as text, not by identity: with a handle whose path is "d",
  // "d/a.zem" passes, while "./d/a.zem" splits to "./d" and fails with EXDEV.
  if (name.directory != directory->path || fitting.directory != directory->path) {
    return errno_status(EXDEV);
  }
  bool stands = false;
  Status status = check_output_name(*directory, name.leaf, fitting.leaf, request.mode,
                                    input->info(), input->through_proc(), &stands);
  if (!status.is_ok()) return status;
  std::unique_ptr<WritableFile> output;
  int fd = -1;
  // Beside the input the file is made with the mode it will have; a replacement's mode is
  // the input's, set once its owner and group are.
  const mode_t mode =
      request.mode == CreateMode::kBeside ? beside_mode(input->info(), umask_) : mode_t{0600};
  status = create_output_file(directory, std::move(name.leaf), mode, &output, &fd);
  if (!status.is_ok()) return status;
  if (stands) expect_name_taken(output.get());
  if (request.mode == CreateMode::kReplacement) {
    // The duplicate refers to the same open file as the input's descriptor, so the check at commit
    // looks at the file that was read even if its name has since gone to another.
    int check_fd = ::fcntl(input->fd(), F_DUPFD_CLOEXEC, 0);
    if (check_fd < 0) return errno_status(errno);
    check_source_on_commit(output.get(), std::make_unique<SourceCheck>(check_fd, input->info()));
    status = set_replacement_attributes(fd, input->fd(), input->info());
  } else {
    struct stat made;
    status = set_beside_attributes(fd, input->info(), umask_, &made);
    if (status.is_ok()) note_identity(output.get(), made);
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
    // ENOTDIR counts as absence too: when "a" is a plain file, nothing can stand at "a/b".
    if (errno == ENOENT || errno == ENOTDIR) return Status::ok();
    return errno_status(errno);
  }
  // For a link, stat overwrites `info` with the target's data, so a link and its target give the
  // same identity.
  if (S_ISLNK(info.st_mode) && ::stat(name.c_str(), &info) != 0) {
    // A link that leads nowhere: its target may be created later, by anyone.
    if (errno == ENOENT || errno == ENOTDIR) return Status::error("Dangling symbolic link");
    return errno_status(errno);
  }
  *id = FileIdentity{true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return Status::ok();
}

}  // namespace zemra
