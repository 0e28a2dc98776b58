/*
 * Works out how many cores the control groups allow, from texts fetched only through the caller's
 * reader. cgroup_cpu_limit finds the process's paths with cgroup_places, expands each into
 * directories with cgroup_lineage, and hands the texts found there to cpu_max_limit or
 * cfs_quota_limit. Both of these end in quota_cores, and lower() folds the results into one
 * minimum. An empty optional means "no limit" throughout, so text that does not parse drops out of
 * the minimum instead of failing the call.
 */
#include "platform/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

namespace zemra {

namespace {

// The words of `text`, split at white space.
std::vector<std::string_view> words(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n";
  std::vector<std::string_view> result;
  for (size_t start = text.find_first_not_of(SPACE); start != std::string_view::npos;) {
    // The last word may touch the end of the text; npos is then clamped to the size, and the next
    // search from there ends the loop.
    const size_t end = std::min(text.find_first_of(SPACE, start), text.size());
    result.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(SPACE, end);
  }
  return result;
}

// A decimal number that is the whole word; none for anything else.
std::optional<int64_t> decimal(std::string_view word) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars takes a minus sign but no plus, and reports an empty word or a value beyond int64_t
  // as an error. The check of `end` rejects trailing characters, as in "150000x" or "1.5".
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Rounds up by adding period - 1 first: 200001 over 100000 is 300000 / 100000 = 3. A positive
// quota thus gives at least 1.
std::optional<unsigned> quota_cores(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Both are below 2^63, so their sum does not overflow.
  const uint64_t cores = (uint64_t(*quota) + uint64_t(*period) - 1) / uint64_t(*period);
  // Clamped before the narrowing: a quota of 2^32 over a period of 1 would otherwise become 0
  // cores.
  return unsigned(std::min<uint64_t>(cores, UINT_MAX));
}

// The lowest of two limits, where none is no limit.
std::optional<unsigned> lower(std::optional<unsigned> a, std::optional<unsigned> b) {
  // An empty optional orders below every value, so a plain std::min of the optionals would let "no
  // limit" win.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Compares whole names between commas, so "cpu" is not found in "cpuset,cpuacct".
bool has_controller(std::string_view controllers, std::string_view name) {
  for (size_t start = 0;;) {
    const size_t comma = controllers.find(',', start);
    if (controllers.substr(start, comma - start) == name) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

constexpr std::string_view UNIFIED_MOUNT = "/sys/fs/cgroup";
// Where systems mount the v1 hierarchy of the "cpu" controller; often one is a link to
// the other, and a limit read twice is still the same limit.
constexpr std::string_view CPU_MOUNTS[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = words(cpu_max);
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return quota_cores(decimal(fields[0]), decimal(fields[1]));
}

std::optional<unsigned> cfs_quota_limit(std::string_view quota_us, std::string_view period_us) {
  const std::vector<std::string_view> quota = words(quota_us);
  const std::vector<std::string_view> period = words(period_us);
  if (quota.size() != 1 || period.size() != 1) return std::nullopt;
  return quota_cores(decimal(quota[0]), decimal(period[0]));
}

CgroupPlaces cgroup_places(std::string_view self_cgroup) {
  CgroupPlaces places;
  // Each line is "hierarchy-id:controllers:path"; the path may itself hold colons.
  for (size_t start = 0; start < self_cgroup.size();) {
    const size_t end = std::min(self_cgroup.find('\n', start), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(start, end - start);
    // Advanced before the checks below, so that a skipped line still moves the loop on.
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    // Named v1 hierarchies have a controllers field such as "name=systemd", so only an empty one
    // with id 0 is v2.
    if (id == "0" && controllers.empty()) {
      places.unified = std::string(path);
    } else if (has_controller(controllers, "cpu")) {
      places.cpu = std::string(path);
    }
  }
  return places;
}

std::vector<std::string> cgroup_lineage(std::string_view mount, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> dirs;
  for (;;) {
    dirs.push_back(std::string(mount).append(path));
    if (path.empty()) return dirs;
    const size_t slash = path.rfind('/');
    // "/a/b" becomes "/a", then empty; the empty path adds the mount itself and ends the loop.
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
}

std::optional<unsigned> cgroup_cpu_limit(const ReadWholeFile& read_file) {
  const std::optional<std::string> self_cgroup = read_file("/proc/self/cgroup");
  if (!self_cgroup) return std::nullopt;
  const CgroupPlaces places = cgroup_places(*self_cgroup);
  std::optional<unsigned> limit;
  if (places.unified) {
    for (const std::string& dir : cgroup_lineage(UNIFIED_MOUNT, *places.unified)) {
      if (const auto cpu_max = read_file(dir + "/cpu.max")) {
        limit = lower(limit, cpu_max_limit(*cpu_max));
      }
    }
  }
  if (places.cpu) {
    for (std::string_view mount : CPU_MOUNTS) {
      for (const std::string& dir : cgroup_lineage(mount, *places.cpu)) {
        const auto quota = read_file(dir + "/cpu.cfs_quota_us");
        // The period is read only after a quota was found, so a period that is present means
        // `quota` holds a value too.
        const auto period = quota ? read_file(dir + "/cpu.cfs_period_us") : std::nullopt;
        if (period) limit = lower(limit, cfs_quota_limit(*quota, *period));
      }
    }
  }
  return limit;
}

}  // namespace zemra
