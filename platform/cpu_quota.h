// The CPU quota of a Linux control group, read from the kernel's texts.

#ifndef ZEMRA_PLATFORM_CPU_QUOTA_H_
#define ZEMRA_PLATFORM_CPU_QUOTA_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemra {

// The CPU quota a Linux control group sets, read from the kernel's own texts. The reading
// is plain code, built on every platform, so that every build tests it.

// The cores a cgroup v2 `cpu.max` text ("150000 100000\n") allows: its quota over its
// period, rounded up. None for "max", nor for a text that is not a positive quota and a
// positive period.
std::optional<unsigned> cpu_max_limit(std::string_view cpu_max);

// The same for cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us`; a quota of -1 sets
// none.
std::optional<unsigned> cfs_quota_limit(std::string_view quota_us, std::string_view period_us);

// Where a /proc/self/cgroup text places the process: its path in the unified (v2)
// hierarchy, from the "0::" line, and in the v1 hierarchy that holds the "cpu" controller.
// Each is absent when no line gives it.
struct CgroupPlaces {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
CgroupPlaces cgroup_places(std::string_view self_cgroup);

// The directories of the cgroup at `path` and of its ancestors, from the cgroup itself up
// to `mount`, the root of the hierarchy: "/a/b" under "/m" gives "/m/a/b", "/m/a", "/m".
std::vector<std::string> cgroup_lineage(std::string_view mount, std::string_view path);

// Reads a file whole: its text, or none when it is missing or unreadable.
using ReadWholeFile = std::function<std::optional<std::string>(const std::string& path)>;

// The cores the process's control groups allow: the smallest limit that its cgroups and
// their ancestors set, in v2 under /sys/fs/cgroup and in v1 under /sys/fs/cgroup/cpu,cpuacct
// or /sys/fs/cgroup/cpu; the place comes from /proc/self/cgroup. A file that is missing or
// unreadable sets no limit; none when nothing does.
std::optional<unsigned> cgroup_cpu_limit(const ReadWholeFile& read_file);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_CPU_QUOTA_H_
