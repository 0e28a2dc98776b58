// The checks on an output's name before it is created, and the owner, mode, ACL and attributes it
// is given.

#ifndef ZEMRA_PLATFORM_POSIX_OUTPUT_ATTRIBUTES_H_
#define ZEMRA_PLATFORM_POSIX_OUTPUT_ATTRIBUTES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/file_system.h"
#include "platform/posix_handles.h"

namespace zemra {

// The checks made before anything is created: the names fit; a file beside the input is
// not the input itself under another name, nor a directory, nor a regular file the run's
// user may not write; a replacement replaces a regular file it reached by its own name.
// `*stands` tells whether something stood at a file's name beside the input.
Status check_output_name(const Directory& directory, const std::string& leaf,
                         const std::string& fitting_leaf, CreateMode mode,
                         const struct stat& source, bool source_through_proc, bool* stands);

// The mode of a new file beside the input `source`, but for the group bits, which go when
// the file's group is not the input's. A file made unnamed is made with it, and so needs
// no change of mode in the usual case.
mode_t beside_mode(const struct stat& source, mode_t umask);

// A new file beside the input grants no one more than the input does, and never locks
// out its owner: an ACL inherited from the directory goes, and so do the group bits when
// the directory gave the file another group than the input's. `*made` is the new file's
// status once its ACL is gone (its mode before any change made here).
Status set_beside_attributes(int fd, const struct stat& source, mode_t umask, struct stat* made);

// The replacement takes what a copy that keeps everything would: the input's owner,
// group, permission bits and access ACL (the group bits and ACL dropped when the group
// cannot be kept), its extended attributes as far as the process may set them, and the
// inode flags that suit a new file. Set-user-ID, set-group-ID and file capabilities are
// not kept.
Status set_replacement_attributes(int fd, int source_fd, const struct stat& source);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_OUTPUT_ATTRIBUTES_H_
