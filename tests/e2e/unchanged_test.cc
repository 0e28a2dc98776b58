// In place, a file with nothing to drop is left as it is: its inode, its other links and
// its times stay, and it still counts among the files done.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(Unchanged, AFileWithNothingToDropKeepsItsInodeLinksAndTimes) {
  E2E_REQUIRE_POSIX("looks at inodes and links");
  struct Row {
    const char* label;
    std::string text;
    int duplicates;
    std::string result = "a\nb\n";  // with duplicates
  };
  // Large enough to be searched for its first duplicate on several threads.
  const std::string large = distinct_lines(13 << 20);
  const size_t middle = large.find('\n', large.size() / 2) + 1;
  const std::string repeated =
      large.substr(0, middle) + large.substr(large.rfind('\n', middle - 2) + 1);
  for (const Row& row : {Row{"no duplicate", "a\nb\na\nc", 0}, Row{"one duplicate", "a\na\nb\n", 1},
                         Row{"empty", "", 0}, Row{"long lines", distinct_lines(3 << 20), 0},
                         Row{"large", large, 0}, Row{"large, one duplicate", repeated, 1, large}}) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    write_file(dir / "f", row.text);
    ASSERT_EQ(::link((dir / "f").c_str(), (dir / "other").c_str()), 0);
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), past, 0), 0);
    struct stat before = stat_of(dir / "f");
    RunResult result = run_zemra({"f"}, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, summary(1, row.duplicates));
    struct stat after = stat_of(dir / "f");
    if (row.duplicates == 0) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_nlink, 2u);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(read_file(dir / "other"), row.text);
    } else {
      // A file with lines to drop is replaced: the other link keeps the old bytes.
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_TRUE(read_file(dir / "f") == row.result) << "the result differs";
      EXPECT_EQ(read_file(dir / "other"), row.text);
    }
    EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string>{"f", "other"}));
  }
}

}  // namespace
}  // namespace zemra::e2e
