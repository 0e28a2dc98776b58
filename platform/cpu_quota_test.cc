/*
 * Checks the cgroup readers against tables of literal texts, first each parser alone, then the
 * path expansion, and last the whole lookup. The lookup gets its files from an in-memory map, so
 * no test touches the machine's own control groups and the results are the same on every platform.
 * In the tables std::nullopt stands for "no limit", which is distinct from any number of cores.
 */
#include "platform/cpu_quota.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace zemra {

namespace {

// The rows cover rounding, range and form. "1000 1000000" is 1000999 / 1000000 = 1, so a tiny
// quota still gives one core. The largest int64_t over 1 is clamped to UINT_MAX, while the
// twenty-digit number does not fit int64_t and so sets no limit.
TEST(CpuQuota, CpuMaxGivesTheQuotaOverThePeriodRoundedUp) {
  const struct {
    const char* text;
    std::optional<unsigned> cores;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"200000 100000", 2},
      {"200001 100000\n", 3},
      {"100000 100000\n", 1},
      {"1000 1000000\n", 1},
      {"9223372036854775807 1\n", UINT_MAX},
      {"99999999999999999999 1\n", std::nullopt},
      {"150000 0\n", std::nullopt},
      {"150000 -100000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"150000\n", std::nullopt},
      {"150000 100000 100000\n", std::nullopt},
      {"+150000 100000\n", std::nullopt},
      {"1.5 1\n", std::nullopt},
      {"150000x 100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  // The rows have no names, so the quoted text itself tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.cores) << '"' << c.text << '"';
}

// Quota and period come from separate files here, so each text must hold exactly one word: an
// empty text has none, and "150000 1" has two. Both are refused before any number is read.
TEST(CpuQuota, CfsQuotaGivesTheQuotaOverThePeriodRoundedUp) {
  const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> cores;
  } cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"150000\n", "100000\n", 2},
      {"50000\n", "100000\n", 1},
      {"300000\n", "100000\n", 3},
      {"300000", "100000", 3},
      {"150000\n", "0\n", std::nullopt},
      {"150000\n", "-100000\n", std::nullopt},
      {"0\n", "100000\n", std::nullopt},
      {"-2\n", "100000\n", std::nullopt},
      {"", "100000\n", std::nullopt},
      {"150000\n", "", std::nullopt},
      {"lots\n", "100000\n", std::nullopt},
      {"150000 1\n", "100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfs_quota_limit(c.quota, c.period), c.cores)
        << '"' << c.quota << "\" \"" << c.period << '"';
  }
}

// The rows pin down which lines count. In the cpu,cpuacct row the later "cpuacct" line must not
// replace the path already found. Among the malformed lines, "0:/" lacks its second colon and
// "5:cpu:relative" has a path without a leading slash; both are skipped.
TEST(CpuQuota, FindsTheProcessCgroupInEachHierarchy) {
  const struct {
    // Names the row in a failure message, since the texts run over several lines.
    const char* what;
    const char* text;
    std::optional<std::string> unified;
    std::optional<std::string> cpu;
  } cases[] = {
      {"v2 only", "0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"v2 at its root, no newline", "0::/", "/", std::nullopt},
      {"v1 with cpu,cpuacct",
       "12:cpuset:/\n11:cpu,cpuacct:/docker/abc\n10:cpuacct:/other\n"
       "1:name=systemd:/docker/abc\n",
       std::nullopt, "/docker/abc"},
      {"v1 with cpuacct,cpu", "4:cpuacct,cpu:/batch\n", std::nullopt, "/batch"},
      {"hybrid, cpu alone", "3:cpuset:/\n2:cpuacct:/\n1:cpu:/jobs/7\n0::/user.slice\n",
       "/user.slice", "/jobs/7"},
      {"cpuset and cpuacct are not cpu", "3:cpuset:/pinned\n2:cpuacct:/counted\n", std::nullopt,
       std::nullopt},
      {"a named hierarchy is not v2", "1:name=systemd:/user.slice\n", std::nullopt, std::nullopt},
      {"a colon inside the path", "0::/odd:name\n", "/odd:name", std::nullopt},
      {"lines that are not cgroup lines", "nonsense\n0:/\n5:cpu:relative\n\n", std::nullopt,
       std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const CgroupPlaces places = cgroup_places(c.text);
    EXPECT_EQ(places.unified, c.unified) << c.what;
    EXPECT_EQ(places.cpu, c.cpu) << c.what;
  }
}

// The order is part of what is checked: the cgroup itself comes first and the mount last.
TEST(CpuQuota, LineageRunsFromTheCgroupUpToTheMount) {
  using Dirs = std::vector<std::string>;
  // The root path and an empty path both give the mount once, not a second entry with a trailing
  // slash.
  EXPECT_EQ(cgroup_lineage("/m", "/"), Dirs{"/m"});
  EXPECT_EQ(cgroup_lineage("/m", ""), Dirs{"/m"});
  EXPECT_EQ(cgroup_lineage("/m", "/a"), (Dirs{"/m/a", "/m"}));
  EXPECT_EQ(cgroup_lineage("/m", "/a/b.slice/c"),
            (Dirs{"/m/a/b.slice/c", "/m/a/b.slice", "/m/a", "/m"}));
  // The trailing slash must not add a directory of its own: the result is the same as for "/a/b".
  EXPECT_EQ(cgroup_lineage("/m", "/a/b/"), (Dirs{"/m/a/b", "/m/a", "/m"}));
}

using Files = std::map<std::string, std::string>;

// Each row is a small file tree with the limit expected from it. In the row under cpu,cpuacct the
// cgroup and the mount have a quota of -1, so only /docker counts: 350000 over 100000 rounds up to
// 4. In the last row v1 gives 5 and v2 gives 2, so the answer is 2.
TEST(CpuQuota, TakesTheSmallestLimitOfTheCgroupAndItsAncestors) {
  const std::string SELF = "/proc/self/cgroup";
  const std::string V2 = "/sys/fs/cgroup";
  // The two v1 mounts are tried one after the other; the rows use one or the other, so that each
  // is shown to be read on its own.
  const std::string V1 = "/sys/fs/cgroup/cpu,cpuacct";
  const std::string V1_CPU = "/sys/fs/cgroup/cpu";
  const struct {
    const char* what;
    // Full path to content. A path left out acts as a missing file, so a row lists only what its
    // case needs.
    Files files;
    std::optional<unsigned> cores;
  } cases[] = {
      {"no /proc/self/cgroup", {{V2 + "/cpu.max", "100000 100000\n"}}, std::nullopt},
      {"v2, no limit anywhere",
       {{SELF, "0::/a/b\n"},
        {V2 + "/a/b/cpu.max", "max 100000\n"},
        {V2 + "/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, the limit of an ancestor",
       {{SELF, "0::/a/b\n"},
        {V2 + "/a/b/cpu.max", "max 100000\n"},
        {V2 + "/a/cpu.max", "250000 100000\n"}},
       3},
      {"v2, the cgroup's own limit is the smaller",
       {{SELF, "0::/a/b\n"},
        {V2 + "/a/b/cpu.max", "150000 100000\n"},
        {V2 + "/a/cpu.max", "400000 100000\n"}},
       2},
      {"v2, the cgroup is the mount root (a cgroup namespace)",
       {{SELF, "0::/\n"}, {V2 + "/cpu.max", "50000 100000\n"}},
       1},
      {"v2, the cgroup's directory missing, the mount root's limit holds",
       {{SELF, "0::/outside/view\n"}, {V2 + "/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a garbled file sets no limit",
       {{SELF, "0::/a\n"}, {V2 + "/a/cpu.max", "junk\n"}, {V2 + "/cpu.max", "300000 100000\n"}},
       3},
      {"v2, a sibling's limit does not count",
       {{SELF, "0::/a\n"}, {V2 + "/b/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v1 under cpu,cpuacct",
       {{SELF, "11:cpu,cpuacct:/docker/abc\n"},
        {V1 + "/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {V1 + "/docker/abc/cpu.cfs_period_us", "100000\n"},
        {V1 + "/docker/cpu.cfs_quota_us", "350000\n"},
        {V1 + "/docker/cpu.cfs_period_us", "100000\n"},
        {V1 + "/cpu.cfs_quota_us", "-1\n"},
        {V1 + "/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 under cpu",
       {{SELF, "1:cpu:/jobs\n"},
        {V1_CPU + "/jobs/cpu.cfs_quota_us", "120000\n"},
        {V1_CPU + "/jobs/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, a quota without its period sets no limit",
       {{SELF, "1:cpu:/jobs\n"}, {V1_CPU + "/jobs/cpu.cfs_quota_us", "120000\n"}},
       std::nullopt},
      {"v1, only the cpu hierarchy counts",
       {{SELF, "2:cpuacct:/jobs\n1:cpu:/\n"},
        {"/sys/fs/cgroup/cpuacct/jobs/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/jobs/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid, the v1 limit",
       {{SELF, "1:cpu:/jobs\n0::/user.slice\n"},
        {V1_CPU + "/jobs/cpu.cfs_quota_us", "500000\n"},
        {V1_CPU + "/jobs/cpu.cfs_period_us", "100000\n"}},
       5},
      {"hybrid, the smaller of both",
       {{SELF, "1:cpu:/jobs\n0::/user.slice\n"},
        {V1_CPU + "/jobs/cpu.cfs_quota_us", "500000\n"},
        {V1_CPU + "/jobs/cpu.cfs_period_us", "100000\n"},
        {V2 + "/user.slice/cpu.max", "200000 100000\n"}},
       2},
  };
  for (const auto& c : cases) {
    // Stands in for the platform's reader. It holds `c` by reference, which is enough because it
    // is used only within this turn of the loop.
    const ReadWholeFile read = [&c](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      // A missing file must give no text rather than an empty one: without /proc/self/cgroup the
      // lookup stops at once, even though that row has a cpu.max at the mount.
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    // Runs the whole path from /proc/self/cgroup to the minimum, so a failure here while the tests
    // above pass points to the walk or to the combining of limits.
    EXPECT_EQ(cgroup_cpu_limit(read), c.cores) << c.what;
  }
}

}  // namespace

}  // namespace zemra
