#include <gtest/gtest.h>
#include <windows.h>

#include <bit>

#include "platform/cores.h"

namespace zemra {

namespace {

// Puts the process's own mask back when the test ends, however it ends.
class MaskRestorer {
 public:
  explicit MaskRestorer(DWORD_PTR mask) : mask_(mask) {}
  ~MaskRestorer() { SetProcessAffinityMask(GetCurrentProcess(), mask_); }
  MaskRestorer(const MaskRestorer&) = delete;
  MaskRestorer& operator=(const MaskRestorer&) = delete;

 private:
  DWORD_PTR mask_;
};

TEST(AllowedCores, FollowsTheProcessAffinityMask) {
  DWORD_PTR original = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &original, &system));
  ASSERT_NE(original, 0u);
  EXPECT_EQ(allowed_cores(), unsigned(std::popcount(original)));

  const MaskRestorer restorer(original);
  DWORD_PTR pinned = 0;
  for (unsigned count = 1; count <= 3; ++count) {
    const DWORD_PTR rest = original & ~pinned;
    if (rest == 0) break;
    pinned |= rest & (~rest + 1);  // the lowest CPU of the mask not yet pinned
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), pinned));
    EXPECT_EQ(allowed_cores(), count) << count << " CPUs pinned";
  }
}

}  // namespace

}  // namespace zemra
