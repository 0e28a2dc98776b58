// How outputs reach their names when others share the directory: files planted at the
// output names by another user, overlapping runs, a writer appending during the pass, a
// rotated or bind-mounted input, signals at chosen points of the pass, FIFO inputs,
// permissions and ACLs, and a directory swapped on the path during the run.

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
  E2E_REQUIRE_POSIX("stops zemra with strace");
  if (zemra_command().size() > 1 || slowed_binary()) {
    GTEST_SKIP() << "strace must count the reads of zemra itself";
  }
  const Doubled text = doubled_lines(4 << 20);
  for (bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotated" : "appended");
    TempDir dir;
    write_file(dir / "f", text.input);
    // Stopped at its fifth read of one thread, the run has made its output and read part
    // of the input: the change lands mid-pass.
    StoppedRun run({"f"}, bounded(dir.path()), "read", 5);
    if (!run.traced()) GTEST_SKIP() << "needs strace";
    const bool stopped = run.pid() != 0;
    if (stopped) {
      if (rotate) {
        ::rename((dir / "f").c_str(), (dir / "f.1").c_str());
        write_file(dir / "f", "new log\n");
        run.resume();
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
        run.resume();
        writer.join();
      }
    }
    const RunResult ended = run.finish();
    ASSERT_TRUE(stopped) << "the run never stopped";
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

// Every signal whose default ends the process, and SIGKILL, at two points of each mode:
// as the first output is written (its third write), and as it takes its first name (the
// link of the unnamed file, in the step that names it and renames it, which a caught
// signal waits for). The process ends by the signal and leaves no temporary, and each final
// name holds exactly what that point gives: mid-write nothing; at the name the first
// output whole for a caught signal, and nothing for SIGKILL, which comes before the link.
TEST(SafeOutputs, SignalsLeaveNoPartialOutput) {
  E2E_REQUIRE_POSIX("sends POSIX signals");
  // Large enough for the parts of -s4 to be made side by side, as on a real file, where the
  // build is not slowed; either way the first output has more than three writes.
  const size_t bytes = (slowed_binary() ? size_t{4} : size_t{20}) << 20;
  const Doubled text = doubled_lines(bytes);
  if (signal_at_call("linkat", 1, SIGKILL).empty()) GTEST_SKIP() << "needs strace";
  struct Mode {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;  // the final names written, in order
  };
  const std::vector<Mode> modes = {
      {{"f"}, {"f"}}, {{"-k", "f"}, {"f.zem"}}, {{"-s4", "f"}, {"f.0", "f.1", "f.2", "f.3"}}};
  // SIGQUIT writes no core file into the directory.
  struct rlimit saved_core;
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved_core), 0);
  struct rlimit no_core = {0, saved_core.rlim_max};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (const Mode& mode : modes) {
    TempDir dir;
    // An uncut run gives the whole results.
    write_file(dir / "f", text.input);
    ASSERT_EQ(run_zemra(mode.arguments, RunOptions{dir.path(), std::nullopt, true}).status, 0);
    Files whole = snapshot(dir.path());
    if (!unnamed_files_supported(dir.path())) {
      GTEST_SKIP() << "the points are those of outputs written without a name";
    }
    struct Landing {
      int signal_number;
      bool at_name;  // else mid-write
    };
    // Under a command that runs zemra (valgrind) the writes counted would be its own too:
    // the link is zemra's alone.
    const bool writes_are_zemras = zemra_command().size() == 1;
    std::vector<Landing> landings;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      if (writes_are_zemras) landings.push_back({signal_number, false});
      landings.push_back({signal_number, true});
    }
    // The other signals share the handler: one point each, in turn.
    const std::vector<int> others = {SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,
                                     SIGVTALRM, SIGPROF, SIGXCPU};
    for (size_t i = 0; i < others.size(); ++i) {
      landings.push_back({others[i], i % 2 == 1 || !writes_are_zemras});
    }
    for (const Landing& landing : landings) {
      SCOPED_TRACE(mode.arguments[0] + ", signal " + std::to_string(landing.signal_number) +
                   (landing.at_name ? " as the first output takes its name" : " mid-write"));
      for (const std::string& name : entry_names(dir.path())) ::unlink((dir / name).c_str());
      write_file(dir / "f", text.input);
      RunOptions options{dir.path(), std::nullopt, true};
      options.wrapper = landing.at_name ? signal_at_call("linkat", 1, landing.signal_number)
                                        : signal_at_call("write", 3, landing.signal_number);
      RunResult ended = run_zemra(mode.arguments, options);
      EXPECT_EQ(ended.signal, landing.signal_number) << "status " << ended.status;
      expect_no_temporaries(dir.path());
      // A caught signal waits for the name being given, and then ends the run.
      bool first_placed = landing.at_name && landing.signal_number != SIGKILL;
      for (size_t i = 0; i < mode.outputs.size(); ++i) {
        const std::string& name = mode.outputs[i];
        bool placed = first_placed && i == 0;
        if (name == "f") {
          EXPECT_TRUE(read_file(dir / "f") == (placed ? whole["f"] : text.input))
              << "f holds " << read_file(dir / "f").size() << " bytes";
        } else if (placed) {
          EXPECT_TRUE(info_of(dir / name).exists && read_file(dir / name) == whole[name])
              << name << " is missing or partial";
        } else {
          EXPECT_FALSE(info_of(dir / name).exists) << name << " was placed";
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

// An output's mode follows from the input's and the umask alone, also where the umask takes
// bits that an output always has (read and write for its owner).
TEST(SafeOutputs, OutputModeFollowsTheInputWhateverTheUmask) {
  E2E_REQUIRE_POSIX("needs POSIX modes");
  struct Row {
    mode_t umask;
    mode_t input;
    mode_t expected;
  };
  const Row rows[] = {
      {022, 0644, 0644},  {0, 0666, 0666},    {002, 0664, 0664}, {077, 0644, 0600},
      {0277, 0644, 0600}, {0777, 0666, 0600}, {0, 0400, 0600},   {0, 0755, 0644},
  };
  const mode_t saved = ::umask(022);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << "umask 0" << row.umask << ", input 0" << row.input);
    TempDir dir;
    write_file(dir / "a", "A\nA\n");
    ASSERT_EQ(::chmod((dir / "a").c_str(), row.input), 0);
    ::umask(row.umask);
    const RunResult result = run_zemra({"-k", "a"}, RunOptions{dir.path(), std::nullopt, false});
    ::umask(022);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(info_of(dir / "a.zem").mode, row.expected) << std::oct << info_of(dir / "a.zem").mode;
    EXPECT_EQ(read_file(dir / "a.zem"), "A\n");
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

// Files named in one directory share its handle only while the name leads to it: a directory
// renamed between two files, and another made at its name, gives the later file what a run of
// that file alone would, the new directory's; the earlier one's output lands in the directory
// it was read from. Names without a directory live in the working directory, whatever its name
// becomes.
TEST(SafeOutputs, DirectoryRenamedBetweenFilesIsFollowedByItsName) {
  E2E_REQUIRE_POSIX("stops zemra with strace");
  if (zemra_command().size() > 1 || slowed_binary()) {
    GTEST_SKIP() << "strace must count the writes of zemra itself";
  }
  struct Row {
    const char* title;
    bool through_directory;  // the names are d/a d/b, run from above d; else a b, run in d
  };
  for (const Row& row :
       {Row{"named through the directory", true}, Row{"in the working directory", false}}) {
    SCOPED_TRACE(row.title);
    TempDir top;
    const std::string d = top / "d";
    const std::string moved = top / "moved";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    write_file(d + "/a", "old a\nold a\n");
    write_file(d + "/b", "b\nb\nb\n");
    const std::vector<std::string> arguments = row.through_directory
                                                   ? std::vector<std::string>{"-k", "d/a", "d/b"}
                                                   : std::vector<std::string>{"-k", "a", "b"};
    // The files go in the reverse of their order: stopped at its first write, the run has
    // made b's output and not yet begun a.
    StoppedRun run(arguments, bounded(row.through_directory ? top.path() : d), "write", 1);
    if (!run.traced()) GTEST_SKIP() << "needs strace";
    const bool stopped = run.pid() != 0;
    if (stopped) {
      ASSERT_EQ(::rename(d.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      write_file(d + "/a", "new a\n");
    }
    const RunResult ended = run.finish();
    ASSERT_TRUE(stopped) << "the run never stopped";
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(read_file(moved + "/b.zem"), "b\n");
    if (row.through_directory) {
      EXPECT_EQ(ended.out, summary(2, 2));
      EXPECT_EQ(read_file(d + "/a.zem"), "new a\n");
      EXPECT_EQ(entry_names(moved), (std::vector<std::string>{"a", "b", "b.zem"}));
    } else {
      EXPECT_EQ(ended.out, summary(2, 3));
      EXPECT_EQ(read_file(moved + "/a.zem"), "old a\n");
      EXPECT_EQ(entry_names(d), std::vector<std::string>{"a"});
    }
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
