// The POSIX implementation of the file system.

#ifndef ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_
#define ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_

#include <sys/types.h>

#include "platform/file_system.h"
#include "platform/posix_handles.h"

namespace zemra {

// Files through POSIX descriptors. Bytes are kept as they are (LineEndRule::kBytes).
// Every step of one input and its outputs goes through one handle on their directory,
// taken with the input, so a directory or link swapped on the path cannot redirect it.
// Inputs named in one directory share its handle while the name leads to it.
class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem();
  LineEndRule line_end_rule() const override { return LineEndRule::kBytes; }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override;
  Status file_identity(const std::string& name, FileIdentity* id) override;

 private:
  mode_t umask_;  // read once: asking for it changes it for a moment
  DirectoryHandles directories_;
};

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_
