#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/cores.h"
#include "platform/cpu_quota.h"

namespace zemra {

namespace {

// Far beyond any kernel's CPU limit; the set doubles up to it.
constexpr int AFFINITY_CPUS_MAX = 1 << 22;
// The cgroup and /proc texts are a few lines; anything longer is not one of them.
constexpr size_t CGROUP_TEXT_MAX = 1 << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The CPUs of the affinity mask (the calling thread's, which is the process's unless a
// thread changed its own), counted as nproc counts them; 0 when the mask is not to be had.
// The kernel refuses a set smaller than its own CPU count, so the set grows until it fits.
unsigned affinity_cores() {
  for (int cpus = CPU_SETSIZE; cpus <= AFFINITY_CPUS_MAX; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) return unsigned(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = std::string();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0 || text->size() + size_t(got) > CGROUP_TEXT_MAX) {
      text.reset();
      break;
    }
    text->append(buffer, size_t(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

unsigned allowed_cores() {
  unsigned cores = affinity_cores();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  if (const std::optional<unsigned> limit = cgroup_cpu_limit(read_whole_file)) {
    cores = cores == 0 ? *limit : std::min(cores, *limit);
  }
  return std::max(cores, 1u);
}

}  // namespace zemra
