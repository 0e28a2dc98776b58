#ifndef ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_
#define ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_

#include "platform/file_system.h"

// Files through POSIX descriptors. Bytes are kept as they are (LineEndRule::kBytes).
class PosixFileSystem : public FileSystem {
 public:
  LineEndRule line_end_rule() const override { return LineEndRule::kBytes; }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  Status create_write(const std::string& name, const ReadableFile& source, CreateMode mode,
                      std::unique_ptr<WritableFile>* file) override;
  Status rename_replace(const std::string& from, const std::string& to) override;
  Status remove(const std::string& name) override;
  Status file_identity(const std::string& name, FileIdentity* id) override;
};

#endif  // ZEMRA_PLATFORM_POSIX_FILE_SYSTEM_H_
