#ifndef ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_
#define ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

// An in-memory file system for tests: files are strings in `files`, which tests fill and
// inspect; a name with a "/" lies in a directory. Outputs behave as on the real systems:
// each is written to a temporary in `files` (".zemra-K.tmp" beside its final name) that
// one rename gives its final name, and that goes when the output is dropped. An input
// and its outputs share one handle on their directory, which follows the directory when
// it moves. Faults are injected through the public fields; each counter counts calls
// over the file system's lifetime. Every call, the files' own included, holds `mutex`, so
// several workers may use it at once; tests read the fields once the run is over.
class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(LineEndRule rule = LineEndRule::kBytes) : rule_(rule) {}

  // The files by name.
  std::map<std::string, std::string> files;
  // Names that are links to another file: name -> the file's name in `files`.
  std::map<std::string, std::string> links;
  // Directory names, each with its trailing "/" ("." for the current one): they have an
  // identity, and nothing else is done with them. A link may lead to one.
  std::set<std::string> directories{"."};

  // The most bytes one read returns (a small number makes lines straddle reads).
  size_t read_chunk = SIZE_MAX;
  // The read call with this number (0 = the first) fails; -1 for none.
  int64_t fail_read_at = -1;
  // The append call with this number fails; -1 for none. A failing append writes nothing.
  int64_t fail_write_at = -1;
  bool fail_sync = false;
  bool fail_close = false;
  // The close call with this number fails (0 = the first); -1 for none.
  int64_t fail_close_at = -1;
  // Every commit's rename is refused, as a sticky directory or an immutable file would.
  bool fail_rename = false;
  // rewind() fails, as it does for a pipe.
  bool fail_rewind = false;
  // The rewind call with this number (0 = the first) appends `growth` to the file first,
  // as a writer appending while the file is read would: a split's pre-count rewinds the
  // input before it counts (rewind 0) and again after (rewind 1). -1 for none.
  int64_t grow_at_rewind = -1;
  std::string growth;
  // The input has no positions, as a pipe: can_read_at() is false.
  bool no_read_at = false;
  // The read call with this number (0 = the first) finds the file cut to `shrink_to`
  // bytes, as when another program truncates it under the pass. -1 for none.
  int64_t shrink_at_read = -1;
  size_t shrink_to = 0;
  // Names that cannot be opened, or for which no output can be created (the final or the
  // fitting name of a request).
  std::set<std::string> refuse_open;
  std::set<std::string> refuse_create;
  // Names whose identity cannot be told.
  std::set<std::string> refuse_identity;
  // Appended to the input just before a replacement's commit looks at it, as a writer
  // holding the file open would.
  std::string append_before_commit;

  // A directory moved away, and a link to another put in its place, just before a step
  // ("create" or "commit") of the pass.
  struct DirectorySwap {
    std::string step;
    std::string directory;
    std::string moved_to;
    std::string replaced_by;
  };
  std::optional<DirectorySwap> swap;

  // What happened, one entry per call: "open NAME", "create NAME" (the final name),
  // "sync NAME", "close NAME", "commit NAME" (the temporary's rename to NAME) and
  // "drop NAME" (the temporary for NAME removed unplaced), "identity NAME".
  std::vector<std::string> log;
  // The mode each final name was last asked for with.
  std::map<std::string, CreateMode> create_modes;
  int64_t reads = 0;
  // Bytes that reads returned.
  uint64_t bytes_read = 0;
  int64_t rewinds = 0;
  int64_t reads_at = 0;
  // The value of `reads` when the first output was asked for; -1 before that.
  int64_t reads_before_first_create = -1;
  int64_t writes = 0;
  int64_t closes = 0;
  // Files created and not yet closed.
  int open_outputs = 0;

  LineEndRule line_end_rule() const override { return rule_; }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override;
  // Device 1 and a number per file or directory name, after links; nothing there for
  // other names.
  Status file_identity(const std::string& name, FileIdentity* id) override;

  // The name in `files` that `name` stands for, following links.
  std::string resolve(const std::string& name) const;

  // A handle on a directory: its present name, which a move changes.
  struct Directory {
    std::string path;  // "" for the current directory
  };
  // Runs the swap if it is due before `step`. The caller holds `mutex`.
  void before_step(const std::string& step);

  std::mutex mutex;

 private:
  std::shared_ptr<Directory> directory_handle(const std::string& path);

  LineEndRule rule_;
  std::vector<std::weak_ptr<Directory>> handles_;
  std::map<std::string, std::string> directory_links_;
  int temporaries_made_ = 0;
};

#endif  // ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_
