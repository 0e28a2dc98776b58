#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/threads.h"

namespace zemra {

namespace {

// Whether the page holding `address` is mapped.
bool mapped(uintptr_t address) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(address - address % page);
  if (::mincore(start, page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// A joined thread's stack is unmapped at once: the C library would keep a stack of its
// own cached for later threads, and under a limit on the address space it would count.
TEST(SystemThread, AJoinedThreadHoldsNoStack) {
  uintptr_t frame = 0;
  bool mapped_while_running = false;
  std::unique_ptr<SystemThread> thread = SystemThread::start([&] {
    frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    mapped_while_running = mapped(frame);
  });
  ASSERT_NE(thread, nullptr);
  thread->join();
  EXPECT_NE(frame, 0u);
  EXPECT_TRUE(mapped_while_running);
  EXPECT_FALSE(mapped(frame));
}

// A body that needs a few hundred KiB of stack, more than a pass takes, runs whole.
TEST(SystemThread, TheStackServesADeepCall) {
  int sum = 0;
  std::unique_ptr<SystemThread> thread = SystemThread::start([&] {
    volatile char block[256 << 10];
    for (size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
    for (size_t i = 0; i < sizeof block; i += 4096) sum += block[i];
  });
  ASSERT_NE(thread, nullptr);
  thread->join();
  EXPECT_EQ(sum, (256 << 10) / 4096);
}

}  // namespace

}  // namespace zemra
