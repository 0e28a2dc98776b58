// An in-memory file system for the tests, which they fill and inspect.

#ifndef ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_
#define ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tests/faulty_file_system.h"

namespace zemra {

// An in-memory file system for tests: files are strings in `files`, which tests fill and
// inspect; a name with a "/" lies in a directory. Outputs behave as on the real systems:
// each is written to a temporary in `files` (".zemra-K.tmp" beside its final name) that
// one rename gives its final name, and that goes when the output is dropped. An input
// and its outputs share one handle on their directory, which follows the directory when
// it moves.
//
// The stored files are seen through the fault wrapper this class derives from, so the
// wrapper's knobs, log and counters (fail_write_at, log, reads, ...) apply here as they do
// over the real file system. The fields below describe the storage itself and what other
// programs do to it. Every call holds a lock, so several workers may use it at once; tests
// read the fields once the run is over.
class MemoryFileSystem : public FaultyFileSystem {
 public:
  explicit MemoryFileSystem(LineEndRule rule = LineEndRule::kBytes);
  ~MemoryFileSystem() override;

  // The files by name.
  std::map<std::string, std::string> files;
  // Names that are links to another file: name -> the file's name in `files`.
  std::map<std::string, std::string> links;
  // Directory names, each with its trailing "/" ("." for the current one): they have an
  // identity, and nothing else is done with them. A link may lead to one.
  std::set<std::string> directories{"."};

  // The rewind call with this number (0 = the first) appends `growth` to the file first,
  // as a writer appending while the file is read would: a split's pre-count rewinds the
  // input before it counts (rewind 0) and again after (rewind 1). -1 for none.
  int64_t grow_at_rewind = -1;
  std::string growth;
  // The input has no positions, as a pipe: can_read_at() is false.
  bool no_read_at = false;
  // An input tells its size at open, as a regular file does on the real systems. Off by
  // default, so that inputs of a few MiB take the paths of large ones.
  bool sizes_known = false;
  // The read call with this number (0 = the first to reach the files) finds the file cut
  // to `shrink_to` bytes, as when another program truncates it under the pass. -1 for none.
  int64_t shrink_at_read = -1;
  size_t shrink_to = 0;
  // The read() call with number `at_read`, or the read_at() call with number
  // `at_read_at` (0 = the first of each kind to reach the files), finds the file's bytes
  // replaced by `bytes`, as when another program rewrites it under the pass. -1 for none.
  struct Rewrite {
    int64_t at_read = -1;
    int64_t at_read_at = -1;
    std::string bytes;
  };
  std::vector<Rewrite> rewrites;
  // Inputs grant watch(), as a file with a read lease does: any change is then told.
  bool leases = false;
  // Appended to the input just before a replacement's commit looks at it, as a writer
  // holding the file open would.
  std::string append_before_commit;
  // The bytes the storage holds at most, over every file: an append past it fails as on a
  // full disk, a shortage.
  uint64_t space = UINT64_MAX;
  // The most inputs and outputs open at once (an output from its creation to its close):
  // an open or create past it fails as at the descriptor limit, a shortage. -1 for none.
  int64_t open_limit = -1;

  // A directory moved away, and a link to another put in its place, just before a step
  // ("create" or "commit") of the pass.
  struct DirectorySwap {
    std::string step;
    std::string directory;
    std::string moved_to;
    std::string replaced_by;
  };
  std::optional<DirectorySwap> swap;

  // The name in `files` that `name` stands for, following links.
  std::string resolve(const std::string& name) const;

  // Power cuts. From track_durability() on, the storage also keeps what a disk would keep
  // through a power cut: a file's bytes as its last sync() left them, and the names in a
  // directory as its last sync_directory() left them; what `files` and `links` hold at that
  // call is taken as on the disk already. A file is its node in `files`, whose bytes follow
  // it through a rename. Directory moves (`swap`) are not modelled, nor are changes made to
  // `files` from outside between two steps once tracking has begun.
  enum class PowerCut {
    // Whatever was not synced is lost, names and bytes alike, as a disk that keeps only
    // what it was told to keep.
    kLosesUnsynced,
    // The names reached the disk (a journal committed them) but unsynced bytes did not: a
    // file that took a name before its sync is found there empty or short.
    kKeepsNames,
  };
  struct Disk {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
  };
  void track_durability();
  // What a power cut now would leave, changing nothing. Called from on_step, or once the
  // run is over.
  Disk after_power_cut(PowerCut cut) const;
  // Called after each step that changes the storage or makes it durable ("create",
  // "append", "sync", "close", "commit", "sync-directory", "drop"), with the lock held:
  // it may call after_power_cut() and use nothing else of this object.
  std::function<void(const std::string& step)> on_step;

 private:
  class Storage;
  class Reader;
  class Writer;
  // A handle on a directory: its present name, which a move changes.
  struct Directory {
    std::string path;  // "" for the current directory
  };

  // The wrapper is made with the storage it wraps, which this object then owns.
  explicit MemoryFileSystem(std::unique_ptr<Storage> storage);

  // Runs the swap if it is due before `step`. The caller holds `mutex_`.
  void before_step(const std::string& step);
  std::shared_ptr<Directory> directory_handle(const std::string& path);

  struct Durability;
  // Ends a step: notes new and gone files for the power cuts and calls on_step. The
  // caller holds `mutex_`, as for the two below.
  void stepped(const std::string& step);
  // The file whose bytes are `bytes` is synced.
  void note_synced(const std::string* bytes);
  // The names in `directory` ("" for the current one) are synced.
  void note_directory_synced(const std::string& directory);

  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Durability> durability_;  // once tracked
  std::mutex mutex_;
  std::vector<std::weak_ptr<Directory>> handles_;
  std::map<std::string, std::string> directory_links_;
  // Whether one more file may be opened; counts it when it may. The caller holds `mutex_`.
  bool may_open();
  int temporaries_made_ = 0;
  int64_t open_files_ = 0;
  int64_t reads_ = 0;  // that reached the files
  int64_t reads_at_ = 0;
  int64_t rewinds_ = 0;
};

}  // namespace zemra

#endif  // ZEMRA_TESTS_MEMORY_FILE_SYSTEM_H_
