#include "pass/kept_pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pass/x86_level.h"

namespace zemra {

namespace {

#ifdef ZEMRA_NEWLINE_AVX2
// The bytes of `from` that `kept` marks, one by one.
std::string gathered(const std::vector<char>& from, uint64_t kept) {
  std::string bytes;
  for (size_t i = 0; i < 64; ++i) {
    if ((kept >> i & 1) != 0) bytes += from[i];
  }
  return bytes;
}

// Every mask of 8 bytes in each of the 8 places of the 64, among marks that change from case
// to case around it, and the masks where every 16 or 8 bytes are all kept or all dropped.
// The bytes read are 64 on their own on the heap (a read past them shows under the
// sanitizers), the bytes written 64 and a guard after them that must stay as it was.
TEST(PackKept, GathersTheMarkedBytesInOrderForEveryMaskOfEightBytes) {
  if (!has_x86_64_v3()) GTEST_SKIP() << "the processor lacks the instructions of x86-64-v3";
  std::vector<uint64_t> masks = {0,
                                 ~uint64_t{0},
                                 0x00FF00FF00FF00FF,
                                 0xFF00FF00FF00FF00,
                                 0x0000FFFF0000FFFF,
                                 0xFFFF0000FFFF0000,
                                 1,
                                 uint64_t{1} << 63};
  uint64_t around = 0x9E3779B97F4A7C15;
  for (unsigned place = 0; place < 8; ++place) {
    for (uint64_t byte = 0; byte < 256; ++byte) {
      around = around * 6364136223846793005 + 1442695040888963407;
      const uint64_t others = around & ~(uint64_t{0xFF} << 8 * place);
      masks.push_back(others | byte << 8 * place);
    }
  }
  std::vector<char> from(64);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>(0xC0 ^ i);
  const char GUARD = '#';
  for (uint64_t kept : masks) {
    SCOPED_TRACE(testing::Message() << std::hex << "kept 0x" << kept);
    std::vector<char> out(64 + 16, GUARD);
    char* const end = pack_kept(from.data(), kept, out.data());
    const std::string want = gathered(from, kept);
    ASSERT_EQ(end - out.data(), static_cast<ptrdiff_t>(want.size()));
    ASSERT_EQ(std::string(out.data(), want.size()), want);
    ASSERT_EQ(std::string(out.begin() + 64, out.end()), std::string(16, GUARD));
  }
}
#endif

}  // namespace

}  // namespace zemra
