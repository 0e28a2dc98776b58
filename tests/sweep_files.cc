/*
 * Gives a sweep one interface over two stores: strings in memory_, or real files in a fresh
 * directory. The constructor chooses the fault wrapper that fs() hands out, and the other methods
 * pick the same store by kind_. Writing and listing files go straight to the store, past the
 * wrapper's faults and counters.
 */
#include "tests/sweep_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace zemra {

namespace {

// A new directory under the system's temporary one, under a name no one else took. A
// test cannot go on without it.
std::filesystem::path make_directory() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  for (;;) {
    std::filesystem::path path = base / ("zemra-sweep-" + std::to_string(random()));
    // A false result without an error means the directory already exists, so the loop draws
    // another number.
    if (std::filesystem::create_directory(path, error)) return path;
    if (error) {
      std::fprintf(stderr, "cannot make a directory under %s: %s\n", base.string().c_str(),
                   error.message().c_str());
      std::abort();
    }
  }
}

}  // namespace

// memory_ is itself a fault wrapper, so faulty_ can point at it unless the disk is chosen.
SweepFiles::SweepFiles(Kind kind) : kind_(kind), faulty_(&memory_) {
  if (kind_ == Kind::kDisk) {
    directory_ = make_directory();
    disk_ = make_file_system();
    disk_faults_ = std::make_unique<FaultyFileSystem>(disk_.get());
    faulty_ = disk_faults_.get();
  }
}

SweepFiles::~SweepFiles() {
  // Stays empty in memory, where there is nothing to remove.
  if (directory_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string SweepFiles::path(const std::string& name) const {
  if (kind_ == Kind::kMemory) return name;
  return (directory_ / name).generic_string();
}

void SweepFiles::write(const std::string& name, const std::string& bytes) {
  if (kind_ == Kind::kMemory) {
    memory_.files[name] = bytes;
    return;
  }
  // Binary mode keeps line ends as given on Windows.
  std::ofstream file(directory_ / name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> SweepFiles::files() const {
  if (kind_ == Kind::kMemory) return memory_.files;
  std::map<std::string, std::string> files;
  std::error_code ignored;
  // A directory that cannot be opened gives an empty map.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    // For an empty file this sets the fail bit of `bytes`, not of `file`, so the entry is still ""
    // and not marked unreadable.
    if (file) bytes << file.rdbuf();
    files[entry.path().filename().string()] = file ? bytes.str() : "<unreadable>";
  }
  return files;
}

}  // namespace zemra
