// The end-to-end harness: runs the built zemra in a fresh directory and checks all it leaves.

#ifndef ZEMRA_TESTS_E2E_HARNESS_H_
#define ZEMRA_TESTS_E2E_HARNESS_H_

// Runs the built zemra binary in a temporary directory and inspects what it leaves.
//
// ZEMRA_BINARY names another zemra binary to run (a sanitizer build's); ZEMRA_COMMAND
// overrides the binary with a command prefix split on spaces ("wine /path/zemra.exe");
// ZEMRA_LINE_ENDS=crlf expects kept lines that end in a bare LF to come out with CR LF,
// and skips the cases that need POSIX facilities.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/escaped.h"

namespace zemra::e2e {

// The command that starts zemra: the program and any leading arguments.
const std::vector<std::string>& zemra_command();

// True when ZEMRA_LINE_ENDS=crlf: the binary writes text-mode line ends.
bool crlf_line_ends();

// Skips the current test with `why` when the binary is not a POSIX one.
#define E2E_REQUIRE_POSIX(why)                                                            \
  do {                                                                                    \
    if (::zemra::e2e::crlf_line_ends()) GTEST_SKIP() << "not for a CR LF build: " << why; \
  } while (0)

// Distinct numbered lines of 34 bytes each, `bytes` in all (roughly): a text with no
// duplicate to drop.
std::string distinct_lines(size_t bytes);

// The bytes a kept text comes out as: unchanged, or with each bare LF written as CR LF
// under ZEMRA_LINE_ENDS=crlf.
std::string out_text(std::string_view text);

// The summary a run prints, with the split line when `parts` (the N of -sN) is not 0.
std::string summary(int files, int duplicates, int parts = 0);

// A user to run zemra as, instead of the test's own.
struct User {
  uid_t uid;
  gid_t gid;
};

// The unprivileged "nobody" user, when the tests run as root and it exists.
std::optional<User> unprivileged_user();

struct RunOptions {
  std::string cwd = "";                     // the directory zemra runs in (empty: the test's own)
  std::optional<User> user = std::nullopt;  // run as this user (needs root)
  bool discard_output = false;              // standard output and error go to /dev/null
  // The most processes and threads the run's user may have (RLIMIT_NPROC), if limited.
  std::optional<unsigned long> process_limit = std::nullopt;
  // Other resource limits of the run (RLIMIT_NOFILE, RLIMIT_AS, ...), soft and hard.
  std::vector<std::pair<decltype(RLIMIT_NOFILE), rlim_t>> limits = {};
  // A command that runs zemra's (taskset, strace and their arguments).
  std::vector<std::string> wrapper = {};
  // Variables set in zemra's environment (NAME -> value), over the test's own.
  std::map<std::string, std::string> environment = {};
  // SIGALRM ends a run_zemra that takes longer (0: no limit); start_zemra sets none.
  unsigned timeout_seconds = 0;
  std::string stdin_path = "";  // the file standard input is opened on (empty: /dev/null)
  bool close_error = false;     // zemra starts with standard error closed ("2>&-")
  // Set to the process id once run_zemra has started it, for another thread to signal.
  std::atomic<pid_t>* started = nullptr;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status as a shell sees it (0..255), or -1 when killed
  int signal = 0;   // the signal that ended the process, if any
};

// Runs zemra with `arguments` and waits for it.
RunResult run_zemra(const std::vector<std::string>& arguments, const RunOptions& options);

// Starts zemra and returns its process id without waiting; wait_zemra collects it.
pid_t start_zemra(const std::vector<std::string>& arguments, const RunOptions& options);
RunResult wait_zemra(pid_t pid);

// A directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// A tmpfs of a fixed size ("1m", "5g") mounted on a directory for the life of the
// object, when the process may mount one.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& path, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }  // why it is not mounted

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Removes `path` and everything below it, making directories writable on the way.
void remove_tree(const std::string& path);

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

// Starts a child that opens the FIFO `path` for writing, writes `bytes` and exits.
// Stop it with stop_writer once the reader is done.
pid_t start_fifo_writer(const std::string& path, std::string bytes);
void stop_writer(pid_t pid);

// What a directory holds, one level deep: name -> the bytes of a regular file, or one of
// the markers below for other kinds of entry.
using Files = std::map<std::string, std::string>;
Files snapshot(const std::string& dir);
std::string directory_marker();
std::string fifo_marker();
std::string symlink_marker(const std::string& target);

// The names in `dir`, one level deep, sorted; nothing is read.
std::vector<std::string> entry_names(const std::string& dir);

// Whether `name` has the form of zemra's temporaries (".zemra-" ... ".tmp").
bool is_temporary_name(std::string_view name);

// Whether the process `pid` still runs: it exists and has not ended (a child that ended
// and is not yet waited for exists still).
bool running(pid_t pid);

// Whether the process `pid` is writing an output in `dir`: it holds an unnamed file
// there, or a temporary.
bool has_output_open(pid_t pid, const std::string& dir);

// Whether a writer's open of `path` waits for a lease on it to be let go.
bool lease_break_pending(const std::string& path);

// Whether files without a name can be made in `dir`; zemra writes its outputs so there.
bool unnamed_files_supported(const std::string& dir);

// A RunOptions::wrapper that runs zemra under strace so that `signal_number` comes as one
// of zemra's threads enters its `nth` call (from 1) of `system_call`: the signal lands
// where the test says, not at a moment. SIGKILL ends the process before the call is made;
// a signal that is caught is taken once the call returns, or once the thread unblocks it.
// Counts are per thread. Empty when strace cannot trace here.
std::vector<std::string> signal_at_call(const std::string& system_call, int nth, int signal_number);

// The line strace writes to the trace when it stops a run.
inline constexpr const char* STOP_LINE = "--- stopped by SIGSTOP ---";

// A run of zemra on one thread, stopped by strace as it enters its `nth` call of
// `system_call`, for the test to act on while it waits. The trace of
// those calls is in trace(). The run goes on at finish(), which gives its result.
class StoppedRun {
 public:
  StoppedRun(const std::vector<std::string>& arguments, RunOptions options,
             const std::string& system_call, int nth);
  ~StoppedRun() { finish(); }
  // False when strace cannot trace here; nothing was started then.
  bool traced() const { return traced_; }
  // The stopped process, to signal; 0 when the run ended without stopping.
  pid_t pid() const { return pid_; }
  const std::string& trace() const { return trace_; }
  // Lets a stopped run go on (once): false when it was not stopped, or SIGCONT failed.
  bool resume();
  // Lets a stopped run go on if it waits still, and waits for its end.
  const RunResult& finish();

 private:
  TempDir traces_;
  std::string trace_;
  bool traced_ = false;
  std::atomic<pid_t> tracer_{0};
  pid_t pid_ = 0;
  bool resumed_ = false;
  RunResult ended_;
  std::thread run_;
};

// Compares two snapshots and describes the differences briefly (sizes and the first
// differing offset for large files). Empty when they match.
std::string describe_differences(const Files& expected, const Files& actual);

// Checks that `dir` holds exactly `expected` (as snapshot() sees it), and lists the
// differences in the failure message when it does not.
void expect_files(const std::string& dir, const Files& expected);

// One end-to-end case: the files before, the arguments, and what must come out. Tables
// name the fields they set (`.arguments = ..., .out = ...`); the rest keep these defaults.
struct Case {
  std::string title = "";  // a test name: letters, digits and underscores
  Files before = {};
  std::vector<std::string> arguments = {};
  std::string out = "";
  std::string err = "";
  int status = 0;
  Files after = {};
  // Extra set-up in the case's directory, after `before` is written.
  std::function<void(const std::string& dir)> setup = nullptr;
  bool posix_only = false;
};

// Runs a case in a fresh directory and checks all four results.
void check_case(const Case& c);

// Runs a case's arguments in `dir`, which the caller has made ready (`before` and `setup`
// are not applied), and checks all four results.
void check_run(const Case& c, const std::string& dir);

// Shows a case by its title in failure messages.
inline void PrintTo(const Case& c, std::ostream* os) {
  *os << c.title;
}

// Names the instances of a table by their titles.
struct CaseTitle {
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.title;
  }
};

// The help screen, as the program must print it.
extern const char* const HELP;

}  // namespace zemra::e2e

#endif  // ZEMRA_TESTS_E2E_HARNESS_H_
