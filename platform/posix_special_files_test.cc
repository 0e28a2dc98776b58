// Outputs through private temporaries, at names where something other than a fresh
// regular file stands, and inputs that are not regular files.
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix_file_system.h"
#include "tests/test_time.h"

namespace zemra {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path dir_;
  std::string input_;
};

// Whatever stands at the final name is replaced as a name: a FIFO there is neither opened
// (which would wait for a reader) nor written through.
TEST_F(PosixSpecialFiles, CommitReplacesAFifoAtTheOutputName) {
  std::string output = input_ + ".zem";
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(fs.create_output({output, output, CreateMode::kBeside}, *input, &file).is_ok());
  std::string data(1 << 20, 'x');
  EXPECT_TRUE(file->append(data).is_ok());
  struct stat info;
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the name changed before the commit";
  ASSERT_TRUE(file->commit().status.is_ok());
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_all(output), data);
  EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
}

// An output dropped unplaced leaves nothing: its temporary goes, the final name is as it
// was. While it is written, the temporary is the only new name, and no result's name.
TEST_F(PosixSpecialFiles, DroppedOutputLeavesNoTemporary) {
  std::string output = input_ + ".zem";
  std::ofstream(output) << "stale\n";
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(fs.create_output({output, output, CreateMode::kBeside}, *input, &file).is_ok());
  ASSERT_TRUE(file->append("partial").is_ok());
  std::vector<std::string> during = names();
  ASSERT_EQ(during.size(), 3u);
  const std::string& temporary = during[0];
  EXPECT_EQ(temporary.rfind(".zemra-", 0), 0u) << temporary;
  EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
  file.reset();
  EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
  EXPECT_EQ(read_all(output), "stale\n");
}

// A replacement whose input was written to after it was opened is not placed.
TEST_F(PosixSpecialFiles, ReplacementRefusesAnInputThatChanged) {
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(
      fs.create_output({input_, input_ + ".zem", CreateMode::kReplacement}, *input, &file).is_ok());
  ASSERT_TRUE(file->append("result\n").is_ok());
  std::ofstream(input_, std::ios::app) << "appended\n";
  CommitStatus committed = file->commit();
  EXPECT_TRUE(committed.source_changed);
  EXPECT_EQ(committed.status.reason(), "File changed while it was read");
  file.reset();
  EXPECT_EQ(read_all(input_), "a\nappended\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"in"}));
}

// A FIFO with no writer is opened at once; it cannot be replaced or read twice.
TEST_F(PosixSpecialFiles, FifoInputIsRefusedWithoutWaiting) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(fifo, &input).is_ok());
  EXPECT_EQ(input->rewind().reason(), "Illegal seek");
  std::unique_ptr<WritableFile> file;
  EXPECT_FALSE(
      fs.create_output({fifo, fifo + ".zem", CreateMode::kReplacement}, *input, &file).is_ok());
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "in"}));
}

// A FIFO's reads wait for its first writer and then give all it wrote, also when it
// came, wrote and went before the first read; with no writer yet no end of input is
// seen. A run that would wait for ever is ended by the alarm, which fails the test.
TEST_F(PosixSpecialFiles, FifoInputWaitsForItsWriterAndKeepsWhatItWrote) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PosixFileSystem fs;
  for (bool writer_gone_first : {true, false}) {
    SCOPED_TRACE(writer_gone_first ? "the writer went before the first read"
                                   : "the writer comes during the first read");
    std::unique_ptr<ReadableFile> input;
    ASSERT_TRUE(fs.open_read(fifo, &input).is_ok());
    auto write_lines = [&] {
      int writer = ::open(fifo.c_str(), O_WRONLY);
      if (writer < 0) std::abort();
      if (::write(writer, "A\nB\n", 4) != 4) std::abort();
      ::close(writer);
    };
    pid_t child = -1;
    if (writer_gone_first) {
      write_lines();
    } else {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::usleep(100 * 1000);
        write_lines();
        _exit(0);
      }
    }
    ::alarm(scaled_seconds(20));
    std::string got;
    char buffer[16];
    size_t n = 0;
    do {
      ASSERT_TRUE(input->read(buffer, sizeof buffer, &n).is_ok());
      got.append(buffer, n);
    } while (n != 0);
    ::alarm(0);
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_EQ(got, "A\nB\n");
  }
}

}  // namespace

}  // namespace zemra

#endif  // _WIN32
