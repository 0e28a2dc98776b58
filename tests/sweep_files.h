// Where a fault sweep runs: in memory, or on disk in a fresh directory.

#ifndef ZEMRA_TESTS_SWEEP_FILES_H_
#define ZEMRA_TESTS_SWEEP_FILES_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/faulty_file_system.h"
#include "tests/memory_file_system.h"

namespace zemra {

// Where a fault sweep runs: the in-memory file system, or the platform's own in a fresh
// temporary directory that goes with the object. Either way the pass sees it through the
// fault wrapper, so the same knobs and counters apply.
class SweepFiles {
 public:
  enum class Kind { kMemory, kDisk };

  explicit SweepFiles(Kind kind);
  ~SweepFiles();
  SweepFiles(const SweepFiles&) = delete;
  SweepFiles& operator=(const SweepFiles&) = delete;

  FaultyFileSystem* fs() { return faulty_; }
  // The name the pass is given for the file `name`, which it also uses in its messages.
  std::string path(const std::string& name) const;
  void write(const std::string& name, const std::string& bytes);
  // Every file there by name, temporaries included; on disk an unreadable one is marked.
  std::map<std::string, std::string> files() const;

 private:
  Kind kind_;
  MemoryFileSystem memory_;
  std::unique_ptr<FileSystem> disk_;
  std::unique_ptr<FaultyFileSystem> disk_faults_;
  FaultyFileSystem* faulty_;
  std::filesystem::path directory_;
};

// Every place a sweep runs in.
inline constexpr SweepFiles::Kind SWEEP_KINDS[] = {SweepFiles::Kind::kMemory,
                                                   SweepFiles::Kind::kDisk};

inline const char* kind_label(SweepFiles::Kind kind) {
  return kind == SweepFiles::Kind::kMemory ? "in memory" : "on disk";
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_SWEEP_FILES_H_
