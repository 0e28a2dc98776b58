// Outputs created at names where something other than a regular file stands.
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/posix_file_system.h"

namespace {

class PosixSpecialFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zemra-special.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    input_ = (dir_ / "in").string();
    std::ofstream(input_) << "a\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string input_;
};

// No reader is on the FIFO: opening it for writing would wait for one and stall the run.
TEST_F(PosixSpecialFiles, ReplacementRefusesFifoAtOutputNameAtOnce) {
  std::string output = input_ + ".zem";
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  std::unique_ptr<WritableFile> file;
  EXPECT_FALSE(fs.create_write(output, *input, CreateMode::kReplacement, &file).is_ok());
  EXPECT_EQ(file, nullptr);
  struct stat info;
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(PosixSpecialFiles, ReplacementOverRegularFileWritesAllData) {
  std::string output = input_ + ".zem";
  std::ofstream(output) << "stale contents that are longer";
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(fs.create_write(output, *input, CreateMode::kReplacement, &file).is_ok());
  std::string data(1 << 20, 'x');
  EXPECT_TRUE(file->append(data).is_ok());
  EXPECT_TRUE(file->sync().is_ok());
  EXPECT_TRUE(file->close().is_ok());
  std::ifstream written(output, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), data);
}

}  // namespace

#endif  // _WIN32
