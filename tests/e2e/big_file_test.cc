// A file over 4 GiB whose first line is over 4 GiB long: a sparse file of NULs with a few
// short lines at its end. Sizes and offsets past 32 bits must survive the pass.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

// Reads `size` bytes at `offset`, or fewer at the end of the file.
std::string read_at(const std::string& path, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<cannot open>";
  ssize_t got = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

uint64_t size_of(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The memory the system could give without swapping: free memory and reclaimable cache.
uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) return kib * 1024;
  }
  return static_cast<uint64_t>(::sysconf(_SC_AVPHYS_PAGES)) *
         static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(BigFile, LineOver4GiBKeptWhole) {
  E2E_REQUIRE_POSIX("makes a sparse file");
  constexpr uint64_t GiB = uint64_t{1} << 30;
  constexpr uint64_t HOLE = 4 * GiB + 5;  // the first line's NULs, past the 32-bit range
  const std::string tail = "\nA\nA\nB";   // ends the long line; A repeats; B has no newline
  const uint64_t input_size = HOLE + tail.size();

  const bool asked = std::getenv("ZEMRA_BIG_TESTS") != nullptr;
  if (slowed_binary() && !asked) {
    GTEST_SKIP() << "takes minutes under the sanitizers and valgrind: set ZEMRA_BIG_TESTS=1";
  }
  TempDir dir;
  // On a tmpfs the 4 GiB that the result holds are written at memory speed; elsewhere
  // they go to the disk, which takes several times as long.
  TmpfsMount tmpfs(dir.path(), std::to_string(input_size / GiB + 1) + "g");
  uint64_t memory = available_memory();
  // The pass holds the long line in memory; a tmpfs holds the result there too.
  uint64_t memory_needed = (tmpfs.mounted() ? 2 : 1) * input_size + 2 * GiB;
  if (memory < memory_needed) {
    GTEST_SKIP() << "needs about " << memory_needed / GiB << " GiB of free memory, has "
                 << memory / GiB << " GiB";
  }
  if (!tmpfs.mounted()) {
    if (!asked) {
      GTEST_SKIP() << "no tmpfs (" << tmpfs.error()
                   << "): set ZEMRA_BIG_TESTS=1 to write the 4 GiB result to disk";
    }
    struct statvfs space;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &space), 0);
    uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    if (free_bytes < input_size + 2 * GiB) {
      GTEST_SKIP() << "needs " << (input_size + 2 * GiB) / GiB << " GiB free for the result, has "
                   << free_bytes / GiB << " GiB";
    }
  }

  const std::string input = dir / "big";
  {
    int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(HOLE)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  ASSERT_EQ(size_of(input), input_size);

  RunResult result = run_zemra({"-k", "big"}, RunOptions{dir.path(), std::nullopt, false});
  EXPECT_EQ(result.out, "Uniqe'd 1 files, found 1 duplicates.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  const std::string output = dir / "big.zem";
  const std::string kept_tail = "\nA\nB";
  EXPECT_EQ(size_of(output), HOLE + kept_tail.size());
  EXPECT_EQ(escaped(read_at(output, HOLE - 8, 64)), escaped(std::string(8, '\0') + kept_tail));
  // The long line is whole: NULs at its start, around the 2 and 4 GiB marks, and up to
  // its newline.
  for (uint64_t at : {uint64_t{0}, 2 * GiB - 2048, HOLE - 4096}) {
    SCOPED_TRACE(at);
    std::string window = read_at(output, at, 4096);
    EXPECT_EQ(window.size(), 4096u);
    EXPECT_EQ(window.find_first_not_of('\0'), std::string::npos);
  }
  EXPECT_EQ(size_of(input), input_size);
  EXPECT_EQ(read_at(input, HOLE, 64), tail);
}

}  // namespace
}  // namespace zemra::e2e
