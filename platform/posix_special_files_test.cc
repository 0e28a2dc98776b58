// Outputs through private temporaries, at names where something other than a fresh
// regular file stands, and inputs that are not regular files.
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix_file_system.h"
#include "platform/posix_output_file.h"
#include "platform/posix_temporaries.h"
#include "platform/test_seams.h"
#include "tests/input_dir_test_base.h"
#include "tests/test_time.h"

namespace zemra {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using PosixSpecialFiles = InputDirTest;

// Opens `path` and makes its replacement, with a result written to it.
void start_replacement(PosixFileSystem* fs, const std::string& path,
                       std::unique_ptr<ReadableFile>* input, std::unique_ptr<WritableFile>* file) {
  ASSERT_TRUE(fs->open_read(path, input).is_ok());
  ASSERT_TRUE(
      fs->create_output({path, path + ".zem", CreateMode::kReplacement}, **input, file).is_ok());
  ASSERT_TRUE((*file)->append("result\n").is_ok());
}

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

// An output, unnamed or under its private name, reads back what was written at any
// offset, as few bytes as there are at its end, and goes on appending after it.
TEST_F(PosixSpecialFiles, OutputsReadBackWhatWasWritten) {
  std::string output = input_ + ".zem";
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    allow_unnamed_outputs(unnamed);
    PosixFileSystem fs;
    std::unique_ptr<ReadableFile> input;
    ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(fs.create_output({output, output, CreateMode::kBeside}, *input, &file).is_ok());
    ASSERT_TRUE(file->append("first line\nsecond").is_ok());
    char buffer[16];
    size_t got = 0;
    ASSERT_TRUE(file->read_at(6, buffer, 4, &got).is_ok());
    EXPECT_EQ(std::string(buffer, got), "line");
    ASSERT_TRUE(file->read_at(11, buffer, sizeof buffer, &got).is_ok());
    EXPECT_EQ(std::string(buffer, got), "second");
    ASSERT_TRUE(file->append(" line\n").is_ok());
    ASSERT_TRUE(file->commit().status.is_ok());
    file.reset();
    allow_unnamed_outputs(true);
    EXPECT_EQ(read_all(output), "first line\nsecond line\n");
  }
}

// The descriptors the process has open.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// An output dropped unplaced leaves nothing: the final name is as it was. While it is
// written it has no name where the file system allows, else a private temporary's; once
// closed it keeps its descriptor and no name while few wait so (else it takes its private
// name and holds no descriptor), and its commit may come later.
TEST_F(PosixSpecialFiles, OutputsTakeNoResultNameUntilCommitted) {
  std::string output = input_ + ".zem";
  for (bool unnamed : {true, false}) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (commit ? ", committed" : ""));
      std::ofstream(output) << "stale\n";
      allow_unnamed_outputs(unnamed);
      PosixFileSystem fs;
      std::unique_ptr<ReadableFile> input;
      ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
      std::unique_ptr<WritableFile> file;
      ASSERT_TRUE(fs.create_output({output, output, CreateMode::kBeside}, *input, &file).is_ok());
      ASSERT_TRUE(file->append("partial").is_ok());
      std::vector<std::string> during = names();
      ASSERT_EQ(during.size(), unnamed ? 2u : 3u);
      size_t open_before_close = open_descriptors();
      ASSERT_TRUE(file->close().is_ok());
      // Closed, an unnamed output waits for its commit with its descriptor and no name; a
      // named one lets its descriptor go.
      EXPECT_EQ(open_descriptors(), open_before_close - (unnamed ? 0 : 1));
      std::vector<std::string> closed = names();
      ASSERT_EQ(closed.size(), unnamed ? 2u : 3u);
      if (!unnamed) {
        const std::string& temporary = closed[0];
        EXPECT_EQ(temporary.rfind(".zemra-", 0), 0u) << temporary;
        EXPECT_TRUE(temporary.ends_with(".tmp")) << temporary;
      }
      if (commit) {
        ASSERT_TRUE(file->commit().status.is_ok());
      }
      file.reset();
      allow_unnamed_outputs(true);
      EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
      EXPECT_EQ(read_all(output), commit ? "partial" : "stale\n");
    }
  }
}

int private_names_made = 0;

// Closed outputs waiting for their commit keep their descriptors, and so have no name,
// however many wait. At its commit an output whose final name is free takes it straight
// away; only one that replaces a name that stands takes a private name on the way, within
// the making that renames it.
TEST_F(PosixSpecialFiles, WaitingOutputsNeverTakeANameOfTheirOwn) {
  int probe = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files here";
  ::close(probe);
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
  const int count = OUTPUTS_WAITING_OPEN_MAX + 5;
  std::vector<std::unique_ptr<WritableFile>> outputs;
  for (int i = 0; i < count; ++i) {
    std::string name = input_ + "." + std::to_string(i);
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(fs.create_output({name, name, CreateMode::kBeside}, *input, &file).is_ok());
    ASSERT_TRUE(file->append("part " + std::to_string(i) + "\n").is_ok());
    ASSERT_TRUE(file->close().is_ok());
    outputs.push_back(std::move(file));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"in"});
  // Every third final name is taken meanwhile, as another run would.
  int taken = 0;
  for (int i = 0; i < count; i += 3, ++taken) {
    std::ofstream(input_ + "." + std::to_string(i)) << "stale\n";
  }
  private_names_made = 0;
  set_making_hook([] { ++private_names_made; });
  for (auto& file : outputs) ASSERT_TRUE(file->commit().status.is_ok());
  set_making_hook(nullptr);
  outputs.clear();
  EXPECT_EQ(private_names_made, taken);
  EXPECT_EQ(names().size(), 1u + static_cast<size_t>(count));
  for (int i : {0, 1, count - 1}) {
    EXPECT_EQ(read_all(input_ + "." + std::to_string(i)), "part " + std::to_string(i) + "\n");
  }
}

// Whether a descriptor of this process leads to the file (device, inode) of `old`.
bool held_open(const struct stat& old) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info;
    if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == old.st_dev &&
        info.st_ino == old.st_ino) {
      return true;
    }
  }
  return false;
}

// A placed output keeps the file it replaced open, with no name, until it goes, so that the
// old file is freed there and not within the rename; the name holds the new data whole at
// once. What stands at the name may come, go or change between the output's making and its
// commit: whatever is there at the commit is replaced, and nothing is left beside it, also
// when the rename fails.
TEST_F(PosixSpecialFiles, PlacedOutputHoldsTheFileItReplacedUntilItGoes) {
  enum class Stands { kNothing, kStale, kDirectory };
  struct Case {
    const char* what;
    Stands at_making;
    Stands at_commit;
    bool unnamed;
  };
  const std::vector<Case> cases = {
      {"an earlier output", Stands::kStale, Stands::kStale, true},
      {"an output that came meanwhile", Stands::kNothing, Stands::kStale, true},
      {"an output that went meanwhile", Stands::kStale, Stands::kNothing, true},
      {"a directory that came meanwhile", Stands::kNothing, Stands::kDirectory, true},
      {"an earlier output, named temporary", Stands::kStale, Stands::kStale, false},
  };
  const std::string output = input_ + ".zem";
  const std::string data(64 << 10, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(output);
    if (c.at_making == Stands::kStale) std::ofstream(output) << "stale\n";
    allow_unnamed_outputs(c.unnamed);
    PosixFileSystem fs;
    std::unique_ptr<ReadableFile> input;
    ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
    size_t descriptors_before = open_descriptors();
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(fs.create_output({output, output, CreateMode::kBeside}, *input, &file).is_ok());
    ASSERT_TRUE(file->append(data).is_ok());
    ASSERT_TRUE(file->close().is_ok());
    // A file planted meanwhile is another inode than the one seen at the making.
    std::filesystem::remove_all(output);
    if (c.at_commit == Stands::kStale) std::ofstream(output) << "stale, later\n";
    if (c.at_commit == Stands::kDirectory) {
      std::filesystem::create_directory(output);
      std::ofstream(output + "/kept") << "kept\n";
    }
    struct stat old {};
    bool stood = c.at_commit == Stands::kStale;
    if (stood) {
      ASSERT_EQ(::lstat(output.c_str(), &old), 0);
    }
    CommitStatus committed = file->commit();
    allow_unnamed_outputs(true);
    if (c.at_commit == Stands::kDirectory) {
      EXPECT_FALSE(committed.status.is_ok());
      file.reset();
      EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
      EXPECT_EQ(read_all(output + "/kept"), "kept\n");
      EXPECT_EQ(open_descriptors(), descriptors_before);
      continue;
    }
    ASSERT_TRUE(committed.status.is_ok());
    EXPECT_EQ(read_all(output), data);
    EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
    if (stood) {
      EXPECT_TRUE(held_open(old)) << "the old file was let go within the commit";
    }
    file.reset();
    if (stood) {
      EXPECT_FALSE(held_open(old));
    }
    EXPECT_EQ(open_descriptors(), descriptors_before);
    EXPECT_EQ(read_all(output), data);
  }
}

// The furthest bytes handed out, by read() or read_at(), are what a cut is judged by: a
// file cut below them fails the check, one that grew passes.
TEST_F(PosixSpecialFiles, InputCutBelowWhatWasReadIsSeen) {
  std::ofstream(input_) << "0123456789";
  PosixFileSystem fs;
  for (bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "read_at" : "read");
    std::ofstream(input_) << "0123456789";
    std::unique_ptr<ReadableFile> input;
    ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
    char buffer[8];
    size_t got = 0;
    if (positioned) {
      ASSERT_TRUE(input->read_at(2, buffer, 6, &got).is_ok());
    } else {
      ASSERT_TRUE(input->read(buffer, sizeof buffer, &got).is_ok());
    }
    ASSERT_EQ(got, positioned ? 6u : 8u);
    // A read past the end, as a count that hands out chunks beyond it makes, hands out
    // nothing.
    ASSERT_TRUE(input->read_at(1000, buffer, sizeof buffer, &got).is_ok());
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(input->check_not_cut().is_ok());
    std::ofstream(input_, std::ios::app) << "more";
    EXPECT_TRUE(input->check_not_cut().is_ok());
    ASSERT_EQ(::truncate(input_.c_str(), 7), 0);
    EXPECT_EQ(input->check_not_cut().reason(), "File changed while it was read");
  }
}

// A same-size rewrite shows in the look whether the input is watched (a read lease, which
// the writer's open breaks) or not (another writer held the file open, so no lease is
// granted, and the times tell). Under the lease a change of status alone (a chmod) is no
// change of the bytes.
TEST_F(PosixSpecialFiles, ASameSizeRewriteShowsInTheLook) {
  PosixFileSystem fs;
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    // Large enough to be watched: a small file is hashed as it is read instead.
    const std::string text = "old line\n" + std::string(64 << 10, 'x') + "\n";
    std::ofstream(input_) << text;
    // Written long ago, so that the rewrite's time differs however coarse the clock is.
    struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input_.c_str(), long_ago, 0), 0);
    int held_writer = watched ? -1 : ::open(input_.c_str(), O_WRONLY | O_CLOEXEC);
    std::unique_ptr<ReadableFile> input;
    ASSERT_TRUE(fs.open_read(input_, &input).is_ok());
    if (input->watch() != watched) {
      if (held_writer >= 0) ::close(held_writer);
      GTEST_SKIP() << "this file system grants no read lease";
    }
    InputLook look;
    ASSERT_TRUE(input->look(&look).is_ok());
    EXPECT_FALSE(look.changed);
    EXPECT_EQ(look.size, text.size());
    if (watched) {
      ASSERT_EQ(::chmod(input_.c_str(), 0640), 0);
      ASSERT_TRUE(input->look(&look).is_ok());
      EXPECT_FALSE(look.changed) << "a chmod";
    }
    // Under the lease an open that does not wait fails until the handler has let it go.
    int writer = held_writer;
    while (watched && (writer = ::open(input_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           errno == EWOULDBLOCK) {
      ::sched_yield();
    }
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(writer, "new", 3, 0), 3);
    ::close(writer);
    ASSERT_TRUE(input->look(&look).is_ok());
    EXPECT_TRUE(look.changed);
    EXPECT_EQ(look.size, text.size());
  }
}

// A replacement whose input was written to after it was opened is not placed.
TEST_F(PosixSpecialFiles, ReplacementRefusesAnInputThatChanged) {
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  std::unique_ptr<WritableFile> file;
  ASSERT_NO_FATAL_FAILURE(start_replacement(&fs, input_, &input, &file));
  // Opening the input for writing breaks this process's lease on it: an open that does
  // not wait starts the break and fails until the handler has let the lease go.
  int writer = -1;
  while ((writer = ::open(input_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK)) < 0 &&
         errno == EWOULDBLOCK) {
    ::sched_yield();
  }
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, "appended\n", 9), 9);
  ::close(writer);
  CommitStatus committed = file->commit();
  EXPECT_TRUE(committed.source_changed);
  EXPECT_EQ(committed.status.reason(), "File changed while it was read");
  file.reset();
  EXPECT_EQ(read_all(input_), "a\nappended\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"in"}));
}

std::string renamed_over_path;

// Another program saves a new version of the file by renaming it over the name.
void rename_a_new_version_over() {
  std::string saved = renamed_over_path + ".saved";
  std::ofstream(saved) << "b\n";
  ASSERT_EQ(::rename(saved.c_str(), renamed_over_path.c_str()), 0);
}

// A file renamed over the input's name after the last look and before the exchange is what
// the exchange moves aside: it is put back, and nothing is replaced.
TEST_F(PosixSpecialFiles, ReplacementKeepsAFileRenamedOverTheNameBeforeTheExchange) {
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> input;
  std::unique_ptr<WritableFile> file;
  ASSERT_NO_FATAL_FAILURE(start_replacement(&fs, input_, &input, &file));
  renamed_over_path = input_;
  set_exchange_hook(rename_a_new_version_over);
  CommitStatus committed = file->commit();
  set_exchange_hook(nullptr);
  EXPECT_TRUE(committed.source_changed);
  EXPECT_EQ(committed.status.reason(), "File changed while it was read");
  file.reset();
  EXPECT_EQ(read_all(input_), "b\n");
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
