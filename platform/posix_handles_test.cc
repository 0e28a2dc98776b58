// The directory handles that inputs share, and descriptors opened without waiting made to
// block.
#ifndef _WIN32

#include "platform/posix_handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace zemra {

namespace {

std::string make_temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zemra-handles.XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

struct stat identity_of(const Directory& directory) {
  struct stat info {};
  EXPECT_EQ(::fstat(directory.fd.get(), &info), 0);
  return info;
}

// A handle serves the next input of its directory while the name leads to it; once the
// directory is renamed and another takes its name, the name gets a handle on the new one,
// and another name gets its own handle.
TEST(PosixDirectoryHandles, SharedWhileTheNameLeadsToTheDirectory) {
  const std::string top = make_temporary_directory();
  ASSERT_FALSE(top.empty());
  const std::string d = top + "/d";
  const std::string other = top + "/other";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  DirectoryHandles handles;
  std::shared_ptr<Directory> first;
  std::shared_ptr<Directory> again;
  ASSERT_TRUE(handles.open(d, &first).is_ok());
  ASSERT_TRUE(handles.open(d, &again).is_ok());
  EXPECT_EQ(first, again);
  ASSERT_TRUE(handles.open(d, &again).is_ok());
  EXPECT_EQ(first, again);

  ASSERT_EQ(::rename(d.c_str(), (top + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  std::shared_ptr<Directory> renewed;
  ASSERT_TRUE(handles.open(d, &renewed).is_ok());
  EXPECT_NE(renewed, first);
  struct stat named;
  ASSERT_EQ(::stat(d.c_str(), &named), 0);
  EXPECT_TRUE(same_file(identity_of(*renewed), named));
  EXPECT_FALSE(same_file(identity_of(*first), named));

  std::shared_ptr<Directory> elsewhere;
  ASSERT_TRUE(handles.open(other, &elsewhere).is_ok());
  EXPECT_NE(elsewhere, renewed);
  EXPECT_EQ(elsewhere->path, other);
  // A name that leads nowhere now fails as its open would.
  ASSERT_EQ(::rmdir(other.c_str()), 0);
  std::shared_ptr<Directory> gone;
  EXPECT_FALSE(handles.open(other, &gone).is_ok());
  std::filesystem::remove_all(top);
}

// The working directory is shared throughout: the process never leaves it, so "." names it
// whatever it is renamed to.
TEST(PosixDirectoryHandles, WorkingDirectoryIsOneHandle) {
  DirectoryHandles handles;
  std::shared_ptr<Directory> first;
  std::shared_ptr<Directory> again;
  ASSERT_TRUE(handles.open(".", &first).is_ok());
  ASSERT_TRUE(handles.open(".", &again).is_ok());
  EXPECT_EQ(first, again);
  struct stat here;
  ASSERT_EQ(::stat(".", &here), 0);
  EXPECT_TRUE(same_file(identity_of(*first), here));
}

// A descriptor opened without waiting blocks once made to; one that blocks already is left
// so, and the wait it asked for stands (EAGAIN).
TEST(PosixHandles, StopNonblockingMakesReadsBlock) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(stop_nonblocking(ends[0]));
  EXPECT_EQ(::fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  errno = 0;
  EXPECT_FALSE(stop_nonblocking(ends[0]));
  EXPECT_EQ(errno, EAGAIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace

}  // namespace zemra

#endif  // _WIN32
