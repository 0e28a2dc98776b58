// How outputs reach their names when others share the directory: files planted at the
// output names by another user, overlapping runs, a writer appending during the pass, a
// rotated or bind-mounted input, signals at random moments, FIFO inputs, permissions
// and ACLs, and a directory swapped on the path during the run.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/test_time.h"

namespace zemra::e2e {
namespace {

// A release run that takes longer hangs; a slowed one is given the scaled bound.
constexpr unsigned LIMIT_SECONDS = 20;

// A run that the alarm ends when it hangs.
RunOptions bounded(const std::string& cwd, std::optional<User> user = std::nullopt,
                   bool discard_output = false, unsigned seconds = LIMIT_SECONDS) {
  RunOptions options;
  options.cwd = cwd;
  options.user = user;
  options.discard_output = discard_output;
  options.timeout_seconds = scaled_seconds(seconds);
  return options;
}

struct Info {
  bool exists = false;
  mode_t kind = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

Info info_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Info{};
  return Info{true, static_cast<mode_t>(st.st_mode & S_IFMT),
              static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

void expect_no_temporaries(const std::string& dir) {
  for (const std::string& name : entry_names(dir)) {
    EXPECT_FALSE(is_temporary_name(name)) << "a temporary was left in " << dir << ": " << name;
  }
}

// Lines that each come twice, and the same lines once: an input and its result.
struct Doubled {
  std::string input;
  std::string result;
};

Doubled doubled_lines(size_t bytes) {
  Doubled text;
  char line[64];
  for (size_t i = 0; text.input.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "record %09zu with a little payload\n", i);
    text.input += line;
    text.input += line;
    text.result += line;
  }
  return text;
}

// Waits until zemra has made its output in `dir` (it has opened the input and is
// writing). False when it ended first.
bool wait_for_output(const std::string& dir, pid_t pid) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(scaled_seconds(LIMIT_SECONDS));
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_output_open(pid, dir)) return true;
    if (!running(pid)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Runs as root with a second user to plant files and to be protected from.
#define REQUIRE_SECOND_USER(user)                 \
  E2E_REQUIRE_POSIX("needs POSIX users");         \
  std::optional<User> user = unprivileged_user(); \
  if (!user) GTEST_SKIP() << "needs root and the user nobody"

enum class Plant { kSymlink, kFifo, kOpenFile };

// Another user plants a link to a file of root's, a FIFO, or a file everyone may read
// at the output names, in a directory of theirs or a sticky one. Root's run replaces
// each name with a private result: the file the link led to keeps its bytes, nothing
// hangs, and nothing the other user can read holds the data.
TEST(SafeOutputs, PlantedOutputNamesAreReplacedNotWrittenThrough) {
  REQUIRE_SECOND_USER(nobody);
  for (bool sticky : {false, true}) {
    for (Plant plant : {Plant::kSymlink, Plant::kFifo, Plant::kOpenFile}) {
      for (bool split : {false, true}) {
        SCOPED_TRACE(std::string(sticky ? "sticky dir" : "nobody's dir") + ", plant " +
                     std::to_string(static_cast<int>(plant)) + (split ? ", -s2" : ", -k"));
        TempDir top;
        ::chmod(top.path().c_str(), 0755);
        const std::string dir = top / "shared";
        ASSERT_EQ(::mkdir(dir.c_str(), sticky ? 01777 : 0755), 0);
        ::chmod(dir.c_str(), sticky ? 01777 : 0755);
        if (!sticky) {
          ASSERT_EQ(::chown(dir.c_str(), nobody->uid, nobody->gid), 0);
        }
        write_file(top / "victim", "root's own file\n");
        write_file(dir + "/a", "secret 1\nsecret 1\nsecret 2\n");
        ASSERT_EQ(::chmod((dir + "/a").c_str(), 0600), 0);
        std::vector<std::string> names =
            split ? std::vector<std::string>{"a.0", "a.1"} : std::vector<std::string>{"a.zem"};
        for (const std::string& name : names) {
          std::string path = dir + "/" + name;
          if (plant == Plant::kSymlink) {
            ASSERT_EQ(::symlink((top / "victim").c_str(), path.c_str()), 0);
          }
          if (plant == Plant::kFifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
          }
          if (plant == Plant::kOpenFile) write_file(path, "");
          ASSERT_EQ(::lchown(path.c_str(), nobody->uid, nobody->gid), 0);
          if (plant != Plant::kSymlink) {
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
          }
        }
        RunOptions options = bounded(dir);
        RunResult result = run_zemra({split ? "-s2" : "-k", "a"}, options);
        EXPECT_EQ(result.signal, 0) << "the run hung";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(top / "victim"), "root's own file\n");
        std::vector<std::string> results =
            split ? std::vector<std::string>{"secret 1\n", "secret 2\n"}
                  : std::vector<std::string>{"secret 1\nsecret 2\n"};
        for (size_t i = 0; i < names.size(); ++i) {
          std::string path = dir + "/" + names[i];
          Info got = info_of(path);
          EXPECT_EQ(got.kind, static_cast<mode_t>(S_IFREG)) << names[i];
          EXPECT_EQ(got.uid, 0u) << names[i];
          EXPECT_EQ(got.mode, 0600u) << names[i];
          // Only a regular file is read: opening a FIFO left there would wait.
          if (got.kind == S_IFREG) {
            EXPECT_EQ(read_file(path), results[i]) << names[i];
          }
        }
        expect_no_temporaries(dir);
      }
    }
  }
}

// A result that cannot take its name is a failure of that name: nobody's run in a sticky
// directory may not rename over root's file there.
TEST(SafeOutputs, RefusedRenameIsAWriteError) {
  REQUIRE_SECOND_USER(nobody);
  TempDir top;
  ::chmod(top.path().c_str(), 0755);
  const std::string dir = top / "sticky";
  ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
  ::chmod(dir.c_str(), 01777);
  write_file(dir + "/a", "A\nA\n");
  ASSERT_EQ(::chown((dir + "/a").c_str(), nobody->uid, nobody->gid), 0);
  // Writable by nobody, so that it is not refused up front as a protected output.
  write_file(dir + "/a.zem", "root's\n");
  ASSERT_EQ(::chmod((dir + "/a.zem").c_str(), 0666), 0);
  RunResult result = run_zemra({"-k", "a"}, bounded(dir, nobody));
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "Failed to write file a.zem: Operation not permitted\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir + "/a.zem"), "root's\n");
  EXPECT_EQ(read_file(dir + "/a"), "A\nA\n");
  expect_no_temporaries(dir);
}

// A second in-place run stopped mid-pass while a first one finishes: when it goes on, it
// finds its input replaced and refuses; the file is the first run's whole result. Beside
// a -k run the same holds.
TEST(SafeOutputs, OverlappingRunsLeaveAWholeFile) {
  E2E_REQUIRE_POSIX("stops processes");
  const Doubled text = doubled_lines(8 << 20);
  for (bool keep_first : {false, true}) {
    SCOPED_TRACE(keep_first ? "-k finishes first" : "in place finishes first");
    TempDir dir;
    write_file(dir / "f", text.input);
    pid_t second = start_zemra({"f"}, RunOptions{dir.path(), std::nullopt, true});
    ASSERT_TRUE(wait_for_output(dir.path(), second)) << "the second run never wrote";
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    std::vector<std::string> first = {"f"};
    if (keep_first) first.insert(first.begin(), "-k");
    RunResult done = run_zemra(first, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(done.status, 0) << done.err;
    ASSERT_EQ(::kill(second, SIGCONT), 0);
    RunResult ended = wait_zemra(second);
    std::string after = read_file(dir / "f");
    if (keep_first) {
      // The -k run changed nothing the stopped run had read: it completes.
      EXPECT_EQ(ended.status, 0);
      EXPECT_TRUE(after == text.result) << "f holds " << after.size() << " bytes";
      EXPECT_TRUE(read_file(dir / "f.zem") == text.result);
    } else {
      EXPECT_EQ(ended.status, 1) << "the stopped run replaced a file it had not read";
      EXPECT_TRUE(after == text.result) << "f holds " << after.size() << " bytes";
    }
    expect_no_temporaries(dir.path());
  }
}

// An in-place run whose input is written to, or rotated away, while it runs replaces
// nothing and says so; no appended line is lost.
TEST(SafeOutputs, InputChangedDuringThePassIsNotReplaced) {
  E2E_REQUIRE_POSIX("stops processes");
  const Doubled text = doubled_lines(4 << 20);
  for (bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotated" : "appended");
    TempDir dir;
    write_file(dir / "f", text.input);
    std::atomic<pid_t> pid{0};
    RunResult ended;
    std::thread run([&] {
      RunOptions options = bounded(dir.path());
      options.started = &pid;
      ended = run_zemra({"f"}, options);
    });
    while (pid.load() == 0) std::this_thread::yield();
    bool stopped = wait_for_output(dir.path(), pid.load()) && ::kill(pid.load(), SIGSTOP) == 0;
    if (stopped) {
      if (rotate) {
        ::rename((dir / "f").c_str(), (dir / "f.1").c_str());
        write_file(dir / "f", "new log\n");
        ::kill(pid.load(), SIGCONT);
      } else {
        // The run's lease on f holds the writer's open until the run, going on, lets go.
        std::atomic<bool> written{false};
        std::thread writer([&] {
          int fd = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND);
          EXPECT_EQ(::write(fd, "late line\n", 10), 10);
          ::close(fd);
          written.store(true);
        });
        while (!written.load() && !lease_break_pending(dir / "f")) std::this_thread::yield();
        ::kill(pid.load(), SIGCONT);
        writer.join();
      }
    }
    run.join();
    ASSERT_TRUE(stopped) << "the run ended before it could be stopped";
    EXPECT_EQ(
        ended.out,
        summary(1, static_cast<int>(std::count(text.result.begin(), text.result.end(), '\n'))));
    EXPECT_EQ(ended.err, "Failed to read file f: File changed while it was read\n");
    EXPECT_EQ(ended.status, 1);
    if (rotate) {
      EXPECT_TRUE(read_file(dir / "f.1") == text.input);
      EXPECT_EQ(read_file(dir / "f"), "new log\n");
    } else {
      EXPECT_TRUE(read_file(dir / "f") == text.input + "late line\n");
    }
    expect_no_temporaries(dir.path());
  }
}

// Every signal whose default ends the process, and SIGKILL, at random moments (the
// fault signals, which the sanitizers report as faults, are sent to a held making in
// TemporarySignals): the process ends by the signal, no temporary is left, and every
// final name holds nothing or a whole result. SIGKILL cannot be caught: where outputs
// are written without a name until they are complete, and their names are free, as here
// with -k and -sN, it leaves nothing; in place it can leave only the file caught in the
// moment of the replacement, the whole result or the input as it was read.
TEST(SafeOutputs, SignalsLeaveNoPartialOutput) {
  E2E_REQUIRE_POSIX("sends POSIX signals");
  const size_t bytes = (slowed_binary() ? size_t{16} : size_t{100}) << 20;
  const Doubled text = doubled_lines(bytes);
  struct Mode {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;  // the final names written
  };
  const std::vector<Mode> modes = {
      {{"f"}, {"f"}}, {{"-k", "f"}, {"f.zem"}}, {{"-s4", "f"}, {"f.0", "f.1", "f.2", "f.3"}}};
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // SIGQUIT writes no core file into the directory.
  struct rlimit saved_core;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved_core), 0);
  struct rlimit no_core = {0, saved_core.rlim_max};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (const Mode& mode : modes) {
    TempDir dir;
    // An uncut run gives the whole results and the span to spread the signals over.
    write_file(dir / "f", text.input);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_zemra(mode.arguments, RunOptions{dir.path(), std::nullopt, true}).status, 0);
    long long span_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    Files whole = snapshot(dir.path());
    // Unnamed here means the POSIX build's own: the Windows build under Wine has its
    // temporaries removed by the system a moment after the process is gone.
    const bool unnamed = !crlf_line_ends() && unnamed_files_supported(dir.path());
    struct Rounds {
      int signal_number;
      int rounds;
    };
    for (Rounds signal :
         {Rounds{SIGINT, 2}, Rounds{SIGTERM, 2}, Rounds{SIGHUP, 2}, Rounds{SIGQUIT, 1},
          Rounds{SIGUSR1, 1}, Rounds{SIGUSR2, 1}, Rounds{SIGALRM, 1}, Rounds{SIGVTALRM, 1},
          Rounds{SIGPROF, 1}, Rounds{SIGXCPU, 1}, Rounds{SIGKILL, 3}}) {
      const int signal_number = signal.signal_number;
      for (int round = 0; round < signal.rounds; ++round) {
        for (const std::string& name : entry_names(dir.path())) ::unlink((dir / name).c_str());
        write_file(dir / "f", text.input);
        long long delay = std::uniform_int_distribution<long long>(0, span_us)(random);
        SCOPED_TRACE(mode.arguments[0] + ", signal " + std::to_string(signal_number) + " after " +
                     std::to_string(delay) + " us, seed " + std::to_string(seed));
        pid_t pid = start_zemra(mode.arguments, RunOptions{dir.path(), std::nullopt, true});
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        ::kill(pid, signal_number);
        RunResult ended = wait_zemra(pid);
        EXPECT_TRUE(ended.signal == signal_number || ended.status == 0)
            << "status " << ended.status << ", signal " << ended.signal;
        if (signal_number != SIGKILL) {
          expect_no_temporaries(dir.path());
        } else if (unnamed && mode.outputs[0] != "f") {
          expect_no_temporaries(dir.path());
        } else if (unnamed) {
          // Only the file of a replacement under way has a name of its own when the
          // process is killed.
          for (const std::string& name : entry_names(dir.path())) {
            if (!is_temporary_name(name)) continue;
            std::string left = read_file(dir / name);
            EXPECT_TRUE(left == whole["f"] || left == text.input)
                << "a temporary was left: " << name;
          }
        }
        for (const std::string& name : mode.outputs) {
          if (name == "f") {
            std::string after = read_file(dir / "f");
            EXPECT_TRUE(after == text.input || after == whole["f"]) << after.size() << " bytes";
          } else if (info_of(dir / name).exists) {
            EXPECT_TRUE(read_file(dir / name) == whole[name]) << name << " is partial";
          }
        }
      }
    }
  }
  ::setrlimit(RLIMIT_CORE, &saved_core);
}

// An input that is a mount point cannot be renamed over: the run fails and says so.
TEST(SafeOutputs, BindMountedInputIsAWriteError) {
  E2E_REQUIRE_POSIX("mounts");
  TempDir dir;
  write_file(dir / "f", "F\nF\n");
  write_file(dir / "source", "S\nS\n");
  if (::mount((dir / "source").c_str(), (dir / "f").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount (" << std::strerror(errno) << ")";
  }
  RunResult result = run_zemra({"f"}, bounded(dir.path()));
  EXPECT_EQ(result.out, summary(1, 1));
  EXPECT_EQ(result.err, "Failed to write file f: Device or resource busy\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir / "f"), "S\nS\n");
  expect_no_temporaries(dir.path());
  ::umount2((dir / "f").c_str(), MNT_DETACH);
}

// A FIFO with no writer is refused at once in place and with -sN, never waited on: a run
// that has not ended when the bound for a hang (20 s, scaled) is reached waited.
TEST(SafeOutputs, FifoWithoutWriterIsRefusedAtOnce) {
  E2E_REQUIRE_POSIX("needs a FIFO");
  struct Mode {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  for (const Mode& mode :
       {Mode{{"f"}, summary(0, 0), "Failed to create file f.zem\n", 0},
        Mode{{"-s2", "f"}, summary(0, 0, 2), "Failed to read file f: Illegal seek\n", 1}}) {
    SCOPED_TRACE(mode.arguments[0]);
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0644), 0);
    RunResult result = run_zemra(mode.arguments, bounded(dir.path()));
    EXPECT_EQ(result.signal, 0) << "the run waited for a writer";
    EXPECT_EQ(result.out, mode.out);
    EXPECT_EQ(result.err, mode.err);
    EXPECT_EQ(result.status, mode.status);
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"f"});
  }
}

// zemra a a.zem: a.zem is an input of its own, never removed as a stale output.
TEST(SafeOutputs, InputNamedLikeAnOutputKeepsItsBytes) {
  Case c;
  c.title = "InputNamedLikeAnOutput";
  c.before = {{"a", "A\nA\n"}, {"a.zem", "Z1\nZ2\n"}};
  c.arguments = {"a", "a.zem"};
  c.out = summary(2, 1);
  c.after = {{"a", out_text("A\n")}, {"a.zem", out_text("Z1\nZ2\n")}};
  check_case(c);
}

// New outputs take read and write for their owner and the input's read and write bits
// for the others (umask 022), never execute bits, and no group bits when their group is
// not the input's; a second run replaces the first run's outputs, whatever their mode.
TEST(SafeOutputs, NewOutputsGrantNoMoreThanTheInput) {
  REQUIRE_SECOND_USER(nobody);
  mode_t saved = ::umask(022);
  struct Runner {
    const char* title;
    std::optional<User> user;
    bool same_group;  // the outputs' group is the input's
  };
  const Runner runners[] = {{"owner nobody", nobody, true}, {"root", std::nullopt, false}};
  for (const Runner& runner : runners) {
    for (mode_t input_mode : {0444, 0600, 0640, 0755}) {
      for (const char* split : {"-k", "-s2"}) {
        SCOPED_TRACE(std::string(runner.title) + ", " + split + ", mode 0" +
                     std::to_string(input_mode >> 6) + std::to_string((input_mode >> 3) & 7) +
                     std::to_string(input_mode & 7));
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(::chown(dir.path().c_str(), nobody->uid, nobody->gid), 0);
        write_file(dir / "a", "A\nA\n");
        ASSERT_EQ(::chown((dir / "a").c_str(), nobody->uid, nobody->gid), 0);
        ASSERT_EQ(::chmod((dir / "a").c_str(), input_mode), 0);
        mode_t expected = 0600 | (input_mode & 044);
        if (!runner.same_group) expected &= ~static_cast<mode_t>(070);
        for (int run = 0; run < 2; ++run) {
          RunResult result = run_zemra({split, "a"}, RunOptions{dir.path(), runner.user, false});
          EXPECT_EQ(result.err, "") << "run " << run;
          EXPECT_EQ(result.status, 0) << "run " << run;
          std::string output = std::string(split) == "-k" ? "a.zem" : "a.0";
          Info got = info_of(dir / output);
          EXPECT_EQ(got.mode, expected) << "run " << run << ": mode 0" << std::oct << got.mode;
          EXPECT_EQ(read_file(dir / output), "A\n");
        }
      }
    }
  }
  ::umask(saved);
}

// In a setgid directory the outputs take the directory's group: then no group bits.
TEST(SafeOutputs, SetgidDirectoryGroupGetsNoAccess) {
  REQUIRE_SECOND_USER(nobody);
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, nobody->gid), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 02755), 0);
  write_file(dir / "a", "A\nA\n");
  ASSERT_EQ(::chown((dir / "a").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0640), 0);
  for (const char* split : {"-k", "-s2"}) {
    SCOPED_TRACE(split);
    RunResult result = run_zemra({split, "a"}, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.status, 0) << result.err;
    Info got = info_of(dir / (std::string(split) == "-k" ? "a.zem" : "a.0"));
    EXPECT_EQ(got.gid, nobody->gid);
    EXPECT_EQ(got.mode & 070, 0u) << std::oct << got.mode;
  }
}

bool has_access_acl(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// A directory's default ACL would give nobody access to every file made there: neither
// the outputs beside the input nor the in-place replacement take it.
TEST(SafeOutputs, DefaultAclGivesNoOneAccess) {
  REQUIRE_SECOND_USER(nobody);
  TempDir dir;
  std::string command = "setfacl -d -m u:nobody:rw " + dir.path() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no setfacl, or no ACLs here";
  // The input has no ACL of its own: the one it inherited goes.
  write_file(dir / "a", "A\nA\n");
  int removed = ::removexattr((dir / "a").c_str(), "system.posix_acl_access");
  ASSERT_TRUE(removed == 0 || errno == ENODATA) << std::strerror(errno);
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0600), 0);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-k", "a"}, std::vector<std::string>{"-s1", "a"},
        std::vector<std::string>{"a"}}) {
    SCOPED_TRACE(arguments[0]);
    RunResult result = run_zemra(arguments, RunOptions{dir.path(), std::nullopt, false});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string output = arguments[0] == "-k" ? "a.zem" : arguments[0] == "-s1" ? "a.0" : "a";
    EXPECT_FALSE(has_access_acl(dir / output)) << output << " has an ACL";
    EXPECT_EQ(info_of(dir / output).mode, 0600u) << output;
  }
}

// A user who owns a directory on the path swaps it for a link to root's directory, again
// and again, while root runs in place on the file inside: root's file never receives
// their bytes.
TEST(SafeOutputs, DirectorySwappedOnThePathIsNotFollowed) {
  REQUIRE_SECOND_USER(nobody);
  TempDir top;
  ::chmod(top.path().c_str(), 0755);
  const std::string base = top / "base";
  const std::string guarded = top / "guarded";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(::chown(base.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::mkdir(guarded.c_str(), 0755), 0);
  write_file(guarded + "/f", "root's line\n");
  ASSERT_EQ(::mkdir((base + "/user").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(guarded.c_str(), (base + "/swap").c_str()), 0);
  int user_dir = ::open((base + "/user").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(user_dir, 0);
  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // nobody exchanges its directory and the link to root's, as fast as it can.
    if (::setgid(nobody->gid) != 0 || ::setuid(nobody->uid) != 0) ::_exit(1);
    std::string user = base + "/user";
    std::string swap = base + "/swap";
    for (;;) ::renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  }
  constexpr int TRIES = 200;
  int touched = 0;
  for (int i = 0; i < TRIES; ++i) {
    // The user's own file, in their directory under whichever name it has at the moment.
    int fd = ::openat(user_dir, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "their line\ntheir line\n", 22), 22);
    ASSERT_EQ(::fchown(fd, nobody->uid, nobody->gid), 0);
    ::close(fd);
    run_zemra({"user/f"}, bounded(base, std::nullopt, true));
    std::string guarded_now = read_file(guarded + "/f");
    if (guarded_now != "root's line\n") ++touched;
    Info got = info_of(guarded + "/f");
    if (got.uid != 0) ++touched;
    for (const std::string& name : entry_names(guarded)) {
      if (name != "f") ++touched;
    }
  }
  ::kill(swapper, SIGKILL);
  wait_zemra(swapper);
  ::close(user_dir);
  EXPECT_EQ(touched, 0) << "root's directory was written through the swapped path";
}

}  // namespace
}  // namespace zemra::e2e
