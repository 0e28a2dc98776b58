#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>

#include "platform/process_limits.h"

namespace zemra {

namespace {

// The descriptors open now, by the entries of /proc/self/fd (the one reading it among
// them); the three standard ones when it cannot be read.
uint64_t descriptors_open() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  uint64_t open = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  return open;
}

}  // namespace

uint64_t descriptors_free() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  uint64_t open = descriptors_open();
  uint64_t most = static_cast<uint64_t>(limit.rlim_cur);
  return most > open ? most - open : 0;
}

}  // namespace zemra
