#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <memory>

#include "platform/cores.h"

namespace zemra {

namespace {

// Room for any machine's CPUs, so the test needs no growing set of its own.
constexpr int TEST_CPUS = 1 << 16;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};
using CpuSet = std::unique_ptr<cpu_set_t, CpuSetFree>;

CpuSet empty_set() {
  CpuSet set(CPU_ALLOC(TEST_CPUS));
  CPU_ZERO_S(CPU_ALLOC_SIZE(TEST_CPUS), set.get());
  return set;
}

// Puts the thread's own mask back when the test ends, however it ends.
class MaskRestorer {
 public:
  explicit MaskRestorer(const cpu_set_t* mask) : mask_(mask) {}
  ~MaskRestorer() { ::sched_setaffinity(0, CPU_ALLOC_SIZE(TEST_CPUS), mask_); }
  MaskRestorer(const MaskRestorer&) = delete;
  MaskRestorer& operator=(const MaskRestorer&) = delete;

 private:
  const cpu_set_t* mask_;
};

// A quota can only lower the count to the quota itself, so with a mask of k CPUs the count
// is the smaller of k and the count with the whole mask, whatever the machine and its
// control groups.
TEST(AllowedCores, FollowsTheAffinityMask) {
  const size_t size = CPU_ALLOC_SIZE(TEST_CPUS);
  const CpuSet original = empty_set();
  ASSERT_EQ(::sched_getaffinity(0, size, original.get()), 0);
  const unsigned mask_cores = unsigned(CPU_COUNT_S(size, original.get()));
  const unsigned whole = allowed_cores();
  ASSERT_GE(whole, 1u);
  ASSERT_LE(whole, mask_cores);

  const MaskRestorer restorer(original.get());
  for (unsigned pinned : {1u, 2u, 3u}) {
    if (pinned > mask_cores) break;
    const CpuSet mask = empty_set();
    unsigned taken = 0;
    for (int cpu = 0; cpu < TEST_CPUS && taken < pinned; ++cpu) {
      if (CPU_ISSET_S(cpu, size, original.get())) {
        CPU_SET_S(cpu, size, mask.get());
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, size, mask.get()), 0);
    EXPECT_EQ(allowed_cores(), std::min(pinned, whole)) << pinned << " CPUs pinned";
  }
}

}  // namespace

}  // namespace zemra
