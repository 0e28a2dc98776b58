// Where a POSIX input ends: a regular file read up to its size is looked at rather than read
// once more, and what that look finds stands for the check after the last read.
#ifndef _WIN32

#include "platform/posix_readable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/posix_file_system.h"
#include "tests/input_dir_test_base.h"

namespace zemra {

namespace {

using PosixInputEnd = InputDirTest;

// Reads `input` until it gives the end, and returns all it gave.
std::string read_to_end(ReadableFile* input) {
  std::string bytes;
  char buffer[64];
  for (size_t got = 1; got != 0;) {
    EXPECT_TRUE(input->read(buffer, sizeof buffer, &got).is_ok());
    bytes.append(buffer, got);
  }
  return bytes;
}

// Writes `text` to `path`, opens it into `*input` and returns what its first read gave
// (nothing when the open or the read failed, which the caller's check of it then shows).
std::string open_and_read_first(const std::string& path, const std::string& text,
                                std::unique_ptr<ReadableFile>* input) {
  std::ofstream(path, std::ios::trunc) << text;
  PosixFileSystem fs;
  if (!fs.open_read(path, input).is_ok()) return "";
  char buffer[64];
  size_t got = 0;
  EXPECT_TRUE((*input)->read(buffer, sizeof buffer, &got).is_ok());
  return std::string(buffer, got);
}

// A file read up to its size ends there while it has that size, and the look after the end
// finds it as it was; bytes added once its first bytes were read are read on, as a read
// would find them, and the look tells the change. Read again from its start, it ends again.
TEST_F(PosixInputEnd, AFileEndsWhereItsSizeIsAndGrowthIsReadOn) {
  for (bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "grows" : "as opened");
    std::unique_ptr<ReadableFile> input;
    ASSERT_EQ(open_and_read_first(input_, "a\nb\n", &input), "a\nb\n");
    if (grows) std::ofstream(input_, std::ios::app) << "c\n";
    EXPECT_EQ(read_to_end(input.get()), grows ? "c\n" : "");
    InputLook look;
    ASSERT_TRUE(input->look(&look).is_ok());
    EXPECT_EQ(look.changed, grows);
    EXPECT_EQ(look.size, grows ? 6u : 4u);
    EXPECT_TRUE(input->check_not_cut().is_ok());
    ASSERT_TRUE(input->rewind().is_ok());
    EXPECT_EQ(read_to_end(input.get()), grows ? "a\nb\nc\n" : "a\nb\n");
  }
}

// A file cut below the size it had when opened gives its end at once, and the check fails.
TEST_F(PosixInputEnd, AFileCutUnderTheReadEndsAndFailsTheCheck) {
  std::unique_ptr<ReadableFile> input;
  ASSERT_EQ(open_and_read_first(input_, "0123456789", &input), "0123456789");
  ASSERT_EQ(::truncate(input_.c_str(), 4), 0);
  EXPECT_EQ(read_to_end(input.get()), "");
  EXPECT_EQ(input->check_not_cut().reason(), "File changed while it was read");
}

// A regular file whose size says nothing of its bytes (a /proc file has none) is read to the
// end its reads give.
TEST_F(PosixInputEnd, AFileOfNoSizeIsReadToItsEnd) {
  // Its bytes stay the same whoever opens it, unlike a process's own files under a tool.
  const std::string path = "/proc/version";
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
    GTEST_SKIP() << "no /proc here";
  }
  std::ifstream direct(path, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(direct), {}};
  ASSERT_FALSE(expected.empty());
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(path, &input).is_ok());
  EXPECT_EQ(read_to_end(input.get()), expected);
}

}  // namespace

}  // namespace zemra

#endif  // _WIN32
