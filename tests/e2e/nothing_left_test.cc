// Nothing left behind and nothing lost when the run is attacked as another user, a crash
// or a careless script would: closed standard streams, inputs reached through /proc,
// files cut or rewritten under the pass, protected outputs, and the attributes in place
// keeps.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "tests/e2e/harness.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

constexpr unsigned LIMIT_SECONDS = 60;  // a run that takes longer hangs

RunOptions in_dir(const std::string& dir, std::optional<User> user = std::nullopt) {
  RunOptions options;
  options.cwd = dir;
  options.user = user;
  options.timeout_seconds = LIMIT_SECONDS;
  return options;
}

std::vector<std::string> with(std::vector<std::string> switches, const std::string& name) {
  switches.push_back(name);
  return switches;
}

// 40 files and 40 missing names with standard error closed: the messages are dropped,
// and none lands in an input or an output, whichever descriptor the run opens first.
TEST(NothingLeft, ClosedStandardErrorTakesNoFile) {
  E2E_REQUIRE_POSIX("closes a POSIX descriptor");
  constexpr int FILES = 40;
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{}, std::vector<std::string>{"-k"},
        std::vector<std::string>{"-s2"}}) {
    SCOPED_TRACE(switches.empty() ? "in place" : switches[0]);
    TempDir dir;
    std::vector<std::string> arguments = switches;
    Files expected;
    for (int i = 0; i < FILES; ++i) {
      std::string name = "f";
      name += std::to_string(i);
      write_file(dir / name, "A\nA\nB\n");
      arguments.push_back(name);
      arguments.push_back("missing" + std::to_string(i));
      if (switches.empty()) {
        expected[name] = "A\nB\n";
      } else if (switches[0] == "-k") {
        expected[name] = "A\nA\nB\n";
        expected[name + ".zem"] = "A\nB\n";
      } else {
        expected[name] = "A\nA\nB\n";
        expected[name + ".0"] = "A\n";
        expected[name + ".1"] = "B\n";
      }
    }
    RunOptions options = in_dir(dir.path());
    options.close_error = true;
    RunResult result = run_zemra(arguments, options);
    EXPECT_EQ(result.out, summary(FILES, FILES, switches.empty() || switches[0] == "-k" ? 0 : 2));
    EXPECT_EQ(result.status, 0);
    expect_files(dir.path(), expected);
  }
}

// A name that leads through /proc to an open file is what another name holds: in place
// and with -sN it is refused as a FIFO is, and nothing takes its place. With -k it is
// read as any file.
TEST(NothingLeft, InputThroughProcIsNotReplaced) {
  E2E_REQUIRE_POSIX("reads through /proc");
  struct Mode {
    std::vector<std::string> switches;
    bool split;
  };
  for (const char* name : {"stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
    for (const Mode& mode : {Mode{{}, false}, Mode{{"-s2"}, true}}) {
      SCOPED_TRACE(std::string(name) + (mode.split ? " -s2" : " in place"));
      TempDir dir;
      write_file(dir / "pin", "P\nP\n");
      // The system's /dev/stdin, made here: a link to the magic link of descriptor 0.
      ASSERT_EQ(::symlink("/proc/self/fd/0", (dir / "stdin").c_str()), 0);
      RunOptions options = in_dir(dir.path());
      options.stdin_path = dir / "pin";
      RunResult result = run_zemra(with(mode.switches, name), options);
      if (mode.split) {
        EXPECT_EQ(result.out, summary(0, 0, 2));
        EXPECT_EQ(result.err, "Failed to read file " + std::string(name) + ": Illegal seek\n");
        EXPECT_EQ(result.status, 1);
      } else {
        EXPECT_EQ(result.out, summary(0, 0));
        EXPECT_EQ(result.err, "Failed to create file " + std::string(name) + ".zem\n");
        EXPECT_EQ(result.status, 0);
      }
      expect_files(dir.path(), {{"pin", "P\nP\n"}, {"stdin", symlink_marker("/proc/self/fd/0")}});
    }
  }
  TempDir dir;
  write_file(dir / "pin", "P\nP\n");
  ASSERT_EQ(::symlink("/proc/self/fd/0", (dir / "stdin").c_str()), 0);
  RunOptions options = in_dir(dir.path());
  options.stdin_path = dir / "pin";
  RunResult result = run_zemra({"-k", "stdin"}, options);
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "");
  expect_files(
      dir.path(),
      {{"pin", "P\nP\n"}, {"stdin", symlink_marker("/proc/self/fd/0")}, {"stdin.zem", "P\n"}});
}

// Where the process has `path` open for reading, the offset its reads have reached.
uint64_t read_offset(pid_t pid, const std::string& path) {
  std::error_code ignored;
  std::string real = std::filesystem::canonical(path, ignored).string();
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    if (std::filesystem::read_symlink(it->path(), ignored).string() != real) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       it->path().filename().string());
    std::string key;
    uint64_t offset = 0;
    if (info >> key >> offset && key == "pos:") return offset;
  }
  return 0;
}

// A file cut below what was read while one long line is streamed from it: with -k and
// -s1 that is the read error, and no result is placed.
TEST(NothingLeft, InputCutWhileALongLineIsStreamedPlacesNothing) {
  E2E_REQUIRE_POSIX("stops zemra with strace");
  if (zemra_command().size() > 1 || slowed_binary()) {
    GTEST_SKIP() << "strace must count the reads of zemra itself";
  }
  std::string input = "first\n" + std::string(size_t{64} << 20, 'x') + "\n";
  for (const char* mode : {"-k", "-s1"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    write_file(dir / "f", input);
    // A writer that holds the file open keeps the run from a read lease, which would send it
    // through the cut file once more.
    const int held = ::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Stopped at its 12th read of one thread, the run has passed the first blocks (of a
    // MiB, the file being large) and streams the long line, far past where the file is
    // then cut and well before its end.
    StoppedRun run({mode, "f"}, in_dir(dir.path()), "read", 12);
    if (!run.traced()) GTEST_SKIP() << "needs strace";
    if (run.pid() != 0) {
      EXPECT_GT(read_offset(run.pid(), dir / "f"), uint64_t{2} << 20);
      EXPECT_EQ(::ftruncate(held, 1 << 20), 0);
    }
    const RunResult ended = run.finish();
    ::close(held);
    ASSERT_NE(run.pid(), 0) << "the run never stopped";
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "Failed to read file f: File changed while it was read\n");
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"f"});
  }
}

// Rewrites `path` in place with as many bytes, and puts its times back, while the run
// `pid` is stopped; the run's lease, if it has one, holds the writer's open until the
// run goes on.
void rewrite_under_stopped_run(pid_t pid, const std::string& path, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0 &&
              ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ok = ok && ::futimens(fd, times) == 0;
    ::_exit(ok ? 0 : 1);
  }
  bool continued = false;
  for (;;) {
    int status = 0;
    if (::waitpid(writer, &status, continued ? 0 : WNOHANG) == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rewrite failed";
      break;
    }
    if (!continued && lease_break_pending(path)) continued = ::kill(pid, SIGCONT) == 0;
  }
  ::kill(pid, SIGCONT);
}

// A rewrite of the same size with the modification time put back, during an in-place
// pass: the run sees it (by its lease, or by the change time) and replaces nothing.
TEST(NothingLeft, SameSizeRewriteWithTimesPutBackIsSeen) {
  E2E_REQUIRE_POSIX("stops zemra with strace");
  if (zemra_command().size() > 1 || slowed_binary()) {
    GTEST_SKIP() << "strace must count the reads of zemra itself";
  }
  std::optional<User> nobody = unprivileged_user();
  std::string input;
  for (int i = 0; input.size() < (32u << 20); ++i) {
    std::string line = "line " + std::to_string(i / 2) + " of the file\n";
    input += line;
  }
  std::string rewritten = input;
  std::replace(rewritten.begin(), rewritten.end(), 'l', 'L');
  struct Runner {
    const char* title;
    std::optional<User> user;  // a user that may not take a lease on root's file
  };
  std::vector<Runner> runners = {{"owner with a lease", std::nullopt}};
  if (nobody) runners.push_back({"another user, no lease", nobody});
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.title);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    write_file(dir / "f", input);
    ::chmod((dir / "f").c_str(), 0666);
    // Stopped at its 8th read, the pass is well into the file, its output open.
    StoppedRun run({"f"}, in_dir(dir.path(), runner.user), "read", 8);
    if (!run.traced()) GTEST_SKIP() << "needs strace";
    if (run.pid() != 0) {
      EXPECT_TRUE(has_output_open(run.pid(), dir.path()));
      rewrite_under_stopped_run(run.pid(), dir / "f", rewritten);
    }
    const RunResult ended = run.finish();
    ASSERT_NE(run.pid(), 0) << "the run never stopped";
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(read_file(dir / "f") == rewritten) << "the rewrite was lost";
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"f"});
  }
}

// A fresh open that rewrites the file in the last moments before the rename, the output
// being closed: the rewrite is kept, whether it went into the input (which then is not
// replaced) or into the result, but for the one window a lease cannot close.
TEST(NothingLeft, LateRewritesAreKept) {
  E2E_REQUIRE_POSIX("needs POSIX processes");
  std::string input;
  for (int i = 0; input.size() < (2u << 20); ++i) input += "record " + std::to_string(i / 2) + "\n";
  const std::string marker = "rewrite!\n";  // as long as the first line
  ASSERT_EQ(input.find('\n') + 1, marker.size());
  TempDir dir;
  constexpr int TRIES = 300;
  int lost = 0;
  int late = 0;  // rewrites made once the output was closed
  for (int i = 0; i < TRIES; ++i) {
    write_file(dir / "f", input);
    pid_t pid = start_zemra({"f"}, in_dir(dir.path()));
    bool seen = false;
    while (running(pid)) {
      bool open = has_output_open(pid, dir.path());
      if (seen && !open) break;
      seen = seen || open;
    }
    int fd = ::open((dir / "f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), 0), static_cast<ssize_t>(marker.size()));
    ::close(fd);
    RunResult ended = wait_zemra(pid);
    if (seen && ended.status == 1) ++late;
    if (read_file(dir / "f").rfind(marker, 0) != 0) ++lost;
  }
  // One window stays open: an open whose path lookup came before the exchange and whose
  // lease break starts after the last look at the input (two system calls) writes into
  // the input as it was read, which no longer has a name. It takes the writer being
  // preempted inside its open at that moment; under load it happened once in thousands
  // of tries. Without the lease and the exchange every refused rewrite would be lost.
  EXPECT_LE(lost, 1) << "of " << TRIES << " rewrites";
  std::cout << "[ rewrote  ] " << late << " of " << TRIES
            << " rewrites came after the output was closed and were refused\n";
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"f"});
}

// The unnamed files the process `pid` holds open in `dir`.
size_t unnamed_files_open(pid_t pid, const std::string& dir) {
  std::error_code ignored;
  std::string real = std::filesystem::canonical(dir, ignored).string() + "/#";
  size_t count = 0;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ignored);
  for (; it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    if (std::filesystem::read_symlink(it->path(), ignored).string().starts_with(real)) ++count;
  }
  return count;
}

// 100 files with -k and 64 workers, behind a FIFO that is done first and waits for its
// writer: the files after it run ahead only as far as the outputs that may wait allow,
// and those outputs have no name, so a kill then leaves only the inputs. Fed, the FIFO
// ends and every output takes its name.
TEST(NothingLeft, OutputsWaitingForTheirTurnHaveNoName) {
  E2E_REQUIRE_POSIX("reads /proc and feeds a FIFO");
  constexpr int FILES = 100;
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "fed");
    TempDir dir;
    if (!unnamed_files_supported(dir.path())) GTEST_SKIP() << "no unnamed files here";
    std::vector<std::string> arguments{"-k"};
    Files expected;
    for (int i = 0; i < FILES; ++i) {
      std::string name = "f" + std::to_string(i);
      write_file(dir / name, name + "\n" + name + "\n");
      arguments.push_back(name);
      expected[name] = name + "\n" + name + "\n";
    }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    arguments.push_back("fifo");
    expected["fifo"] = fifo_marker();
    RunOptions options = in_dir(dir.path());
    options.environment["ZEMRA_JOBS"] = "64";
    // Descriptors enough for 64 workers whatever the test's own limit.
    options.limits = {{RLIMIT_NOFILE, 1024}};
    pid_t pid = start_zemra(arguments, options);
    // The outputs waiting, and the FIFO's own being written.
    const size_t filled = OUTPUTS_WAITING_OPEN_MAX;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(scaled_seconds(60));
    size_t open = 0;
    while (running(pid) && open < filled && std::chrono::steady_clock::now() < give_up) {
      open = unnamed_files_open(pid, dir.path());
    }
    EXPECT_EQ(open, filled);
    // Seen once the most wait: no more run ahead, and none has a name.
    EXPECT_EQ(snapshot(dir.path()), expected);
    if (killed) {
      ::kill(pid, SIGKILL);
      EXPECT_EQ(wait_zemra(pid).signal, SIGKILL);
    } else {
      pid_t writer = start_fifo_writer(dir / "fifo", "X\nX\n");
      RunResult ended = wait_zemra(pid);
      stop_writer(writer);
      EXPECT_EQ(ended.status, 0);
      expected["fifo.zem"] = "X\n";
      for (int i = 0; i < FILES; ++i)
        expected["f" + std::to_string(i) + ".zem"] = "f" + std::to_string(i) + "\n";
    }
    expect_files(dir.path(), expected);
  }
}

// An output the run's user may not write is refused as opening it would be, and kept;
// root replaces it as any other.
TEST(NothingLeft, ProtectedOutputsAreKept) {
  E2E_REQUIRE_POSIX("needs POSIX users");
  std::optional<User> nobody = unprivileged_user();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  struct Row {
    std::string title;
    std::vector<std::string> switches;
    std::string output;  // the read-only file at an output name
    std::string out;
    std::string err;
    Files written;  // the outputs the run leaves besides the protected one
  };
  const std::vector<Row> rows = {
      {"keep", {"-k"}, "a.zem", summary(0, 0), "Failed to create file a.zem\n", {}},
      {"part 0", {"-s1"}, "a.0", summary(0, 0, 1), "Failed to create file a.0\n", {}},
      {"part 1",
       {"-s2"},
       "a.1",
       summary(1, 0, 2),
       "Failed to create split file 1\n",
       {{"a.0", "A\n"}}},
  };
  for (const Row& row : rows) {
    for (bool as_root : {false, true}) {
      SCOPED_TRACE(row.title + (as_root ? " as root" : " as its owner"));
      TempDir dir;
      ::chmod(dir.path().c_str(), 0755);
      ASSERT_EQ(::chown(dir.path().c_str(), nobody->uid, nobody->gid), 0);
      write_file(dir / "a", "A\nB\n");
      write_file(dir / row.output, "protected\n");
      for (const char* name : {"a", row.output.c_str()}) {
        ASSERT_EQ(::chown((dir / name).c_str(), nobody->uid, nobody->gid), 0);
      }
      ASSERT_EQ(::chmod((dir / row.output).c_str(), 0444), 0);
      RunResult result =
          run_zemra(with(row.switches, "a"), in_dir(dir.path(), as_root ? std::nullopt : nobody));
      Files expected = row.written;
      expected["a"] = "A\nB\n";
      if (as_root) {
        EXPECT_EQ(result.err, "");
        expected["a.zem"] = "A\nB\n";
        if (row.switches[0] != "-k") {
          expected.erase("a.zem");
          expected["a.0"] = row.switches[0] == "-s1" ? "A\nB\n" : "A\n";
          if (row.switches[0] == "-s2") expected["a.1"] = "B\n";
        }
      } else {
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.status, 0);
        expected[row.output] = "protected\n";
      }
      expect_files(dir.path(), expected);
    }
  }
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

int inode_flags(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

// In place keeps the extended attributes and the inode flags of a copy that keeps
// everything, and drops what a new file would not have: set-user-ID and capabilities.
TEST(NothingLeft, InPlaceKeepsAttributesAndFlags) {
  E2E_REQUIRE_POSIX("needs extended attributes");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for trusted.* and capabilities";
  TempDir dir;
  const std::string f = dir / "f";
  write_file(f, "A\nA\n");
  if (::setxattr(f.c_str(), "user.origin", "camera", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here (" << std::strerror(errno) << ")";
  }
  ASSERT_EQ(::setxattr(f.c_str(), "trusted.note", "kept", 4, 0), 0);
  // A version 2 capability set: cap_net_bind_service permitted and effective.
  const unsigned char capability[20] = {1, 0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::setxattr(f.c_str(), "security.capability", capability, sizeof capability, 0), 0);
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool has_flags = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_NODUMP_FL;
  has_flags = has_flags && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  ASSERT_EQ(::chmod(f.c_str(), 04755), 0);
  RunResult result = run_zemra({"f"}, in_dir(dir.path()));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(f), "A\n");
  EXPECT_EQ(attribute(f, "user.origin"), "camera");
  EXPECT_EQ(attribute(f, "trusted.note"), "kept");
  EXPECT_EQ(attribute(f, "security.capability"), "<none>");
  struct stat info;
  ASSERT_EQ(::stat(f.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << std::oct << (info.st_mode & 07777);
  if (has_flags) {
    EXPECT_NE(inode_flags(f) & FS_NODUMP_FL, 0) << "nodump was dropped";
  } else {
    std::cout << "[ skipped  ] this file system keeps no inode flags\n";
  }
}

}  // namespace
}  // namespace zemra::e2e
