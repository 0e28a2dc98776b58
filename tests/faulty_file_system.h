// A wrapper over any file system that records its calls and makes chosen ones fail.

#ifndef ZEMRA_TESTS_FAULTY_FILE_SYSTEM_H_
#define ZEMRA_TESTS_FAULTY_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace zemra {

// Wraps a file system (the in-memory one, or the platform's own in a temporary
// directory), records the calls made through it and makes chosen ones fail, so that one
// fault sweep runs over either. Files opened through the wrapper are wrapped too.
//
// A refused open, create or identity, and a failing read, rewind or append, do not reach
// the wrapped file system. A failing sync or close does, so that the file ends as it
// would, and the wrapper reports the failure. A refused rename is a commit that never
// reaches it: the temporary goes when the file does. Each counter counts calls over the
// wrapper's lifetime; several workers may use the wrapper at once, and tests read the
// fields once the run is over. The wrapped file system must outlive the wrapper and
// every file opened through it.
class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem* base) : base_(base) {}

  // The most bytes one read asks for (a small number makes lines straddle reads).
  size_t read_chunk = SIZE_MAX;
  // The read call with this number (0 = the first) fails; -1 for none.
  int64_t fail_read_at = -1;
  // The same for read_at calls, and for those of outputs.
  int64_t fail_positioned_read_at = -1;
  int64_t fail_output_read_at = -1;
  // The append call with this number fails; -1 for none. A failing append writes nothing.
  int64_t fail_write_at = -1;
  bool fail_sync = false;
  // The directory's sync after a commit fails (the name was given: the output is placed).
  bool fail_directory_sync = false;
  bool fail_close = false;
  // The close call with this number fails (0 = the first); -1 for none.
  int64_t fail_close_at = -1;
  // Every commit's rename is refused, as a sticky directory or an immutable file would.
  bool fail_rename = false;
  // rewind() fails, as it does for a pipe.
  bool fail_rewind = false;
  // Names that cannot be opened, or for which no output can be created (the final or the
  // fitting name of a request), or whose identity cannot be told.
  std::set<std::string> refuse_open;
  std::set<std::string> refuse_create;
  std::set<std::string> refuse_identity;

  // What happened, one entry per call: "open NAME", "create NAME" (the final name),
  // "sync NAME", "close NAME", "commit NAME" (the temporary's rename to NAME),
  // "sync-directory NAME" (after that commit), "drop NAME" (the temporary for NAME removed
  // unplaced) and "identity NAME".
  std::vector<std::string> log;
  // The mode each final name was last asked for with.
  std::map<std::string, CreateMode> create_modes;
  int64_t reads = 0;
  // Bytes that reads returned.
  uint64_t bytes_read = 0;
  int64_t reads_at = 0;
  // Bytes that read_at() calls of inputs returned.
  uint64_t bytes_read_at = 0;
  int64_t output_reads_at = 0;
  // The values of `reads` and `bytes_read` when the first output was asked for; -1 before.
  int64_t reads_before_first_create = -1;
  int64_t bytes_read_before_first_create = -1;
  int64_t writes = 0;
  int64_t closes = 0;
  // Outputs created and not yet closed.
  int open_outputs = 0;

  LineEndRule line_end_rule() const override { return base_->line_end_rule(); }
  bool open_files_hinder_names() const override { return base_->open_files_hinder_names(); }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  // `source` is a file opened through this wrapper.
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override;
  Status file_identity(const std::string& name, FileIdentity* id) override;

 private:
  class Reader;
  class Writer;

  FileSystem* base_;
  std::mutex mutex_;  // guards the public fields while files are in use
};

}  // namespace zemra

#endif  // ZEMRA_TESTS_FAULTY_FILE_SYSTEM_H_
