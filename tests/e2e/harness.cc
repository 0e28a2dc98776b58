#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/expected_help.h"

#ifndef ZEMRA_BINARY
#error "ZEMRA_BINARY must name the zemra binary"
#endif

namespace zemra::e2e {

const char* const HELP = EXPECTED_HELP;

namespace {

// There is no quoting: a path that holds a space becomes two words. Runs of blanks count as one
// separator.
std::vector<std::string> split_on_spaces(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

// The console streams compared as LF text: a Windows build may end its messages in CR LF.
std::string console_text(std::string text) {
  if (!crlf_line_ends()) return text;
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so a lone CR still shows up in a comparison:
    // "a\r\r\n" becomes "a\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain += text[i];
  }
  return plain;
}

[[noreturn]] void child_fail(const char* what) {
  // Only async-signal-safe calls here: this runs between fork and exec.
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  // _exit skips the exit handlers and stdio flushing copied from the parent, which would otherwise
  // run twice. 127 is also what a shell reports for a command it cannot run.
  _exit(127);
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of this child and of others started
  // meanwhile; the child gets only its dup2 copies, which lack the flag. A stray write end in
  // another process would keep drain waiting for an end that never comes.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return Pipe{fds[0], fds[1]};
}

// Whether `user` may run the program at `path` (every directory on the way included).
bool runnable_by(const User& user, const std::string& path) {
  // The question is answered in a child because a process that has given up its ids cannot take
  // them back.
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Groups go first and the user id last: once the user id is dropped, the process may no longer
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      _exit(2);
    }
    // access() checks with the real ids, which is why the real ones were changed too and not just
    // the effective ones.
    _exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 1 (not runnable), exit 2 (ids not changed) and death by a signal all count as "no".
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command for runs as another user. A build tree that user may not enter (a private
// home directory) is left behind by a copy of the binary in a directory open to all.
std::vector<std::string> command_for(const User& user) {
  // Made on the first call that needs it and shared by later ones, whichever user they name.
  static std::string copy;
  std::vector<std::string> words = zemra_command();
  // With a custom command words[0] may be a wrapping tool and not the binary, so it is left as it
  // is.
  if (std::getenv("ZEMRA_COMMAND") != nullptr || runnable_by(user, words[0])) return words;
  if (copy.empty()) {
    // Static, so that the directory outlives this call and goes when the process exits. mkdtemp
    // makes it with mode 0700, hence the wider mode set next.
    static TempDir place;
    ::chmod(place.path().c_str(), 0755);
    copy = place / "zemra";
    std::filesystem::copy_file(words[0], copy);
    ::chmod(copy.c_str(), 0755);
  }
  words[0] = copy;
  return words;
}

// Starts a run that needs no other user or limit with posix_spawn, which copies
// nothing of this process: a fork copies the page tables of the hundreds of MiB that the
// test tables hold, a tenth of a second for each run. -1 when it cannot, and the caller
// forks instead, whose child reports why the start failed.
pid_t spawn_plain(const std::vector<char*>& argv, const std::vector<char*>& envp, const char* cwd,
                  int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Every signal at its default action and none blocked, as the forked start gives.
  sigset_t defaults;
  sigfillset(&defaults);
  // The actions of these two signals cannot be changed, so they are kept out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  // The file actions run in the child in the order they are added. The change of directory comes
  // before the exec, so a relative command path is looked up from cwd, just as in the forked
  // start.
  bool ready =
      ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO) == 0 &&
      (cwd == nullptr || ::posix_spawn_file_actions_addchdir_np(&actions, cwd) == 0) &&
      ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
      ::posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = -1;
  if (ready &&
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
    // A failed posix_spawnp leaves pid unspecified, so the failure value is set again.
    pid = -1;
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Forks and execs the command; out/err become the child's standard output and error.
pid_t spawn(const std::vector<std::string>& arguments, const RunOptions& options, int out,
            int err) {
  // The wrapper comes first, then zemra, then the arguments: wrapper {"a", "b"} and argument "x"
  // give "a b zemra x".
  std::vector<std::string> words = options.wrapper;
  std::vector<std::string> command = options.user ? command_for(*options.user) : zemra_command();
  words.insert(words.end(), command.begin(), command.end());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not grow or change from here until the
  // exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  // The environment is built before the fork: the child may only make async-signal-safe calls.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view entry(*variable);
    std::string name(entry.substr(0, entry.find('=')));
    // A variable that the options set is left out here and added below, so the child never sees
    // two entries of that name, of which getenv would find the first.
    if (options.environment.count(name) == 0) variables.emplace_back(entry);
  }
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  // Every run takes the ways of a machine of eight cores, whatever this one has, unless the
  // test says otherwise.
  if (options.environment.count("ZEMRA_TEST_CORES") == 0 &&
      std::getenv("ZEMRA_TEST_CORES") == nullptr) {
    variables.emplace_back("ZEMRA_TEST_CORES=8");
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const char* stdin_path = options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str();
  // Each of these options needs a step in the child that spawn_plain does not take.
  if (!options.user && !options.process_limit && options.limits.empty() &&
      options.stdin_path.empty() && !options.close_error) {
    pid_t pid = spawn_plain(argv, envp, cwd, out, err);
    // A failed quick start falls through to the fork, where the failing step names itself.
    if (pid > 0) return pid;
  }
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid > 0) return pid;
  // Opened before the change of directory and of user: a relative stdin_path is taken from the
  // harness's own directory, and the other user need not be able to open it.
  int in = ::open(stdin_path, O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) child_fail("cannot open standard input\n");
  // A failure before this point is written to the harness's own standard error; after it, the
  // message goes to err and so into the captured text.
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) child_fail("dup2\n");
  // Closed only after the dup2 above, so zemra starts with no descriptor 2 at all. A later
  // child_fail message is then lost and only status 127 tells of it.
  if (options.close_error) ::close(STDERR_FILENO);
  if (cwd != nullptr && ::chdir(cwd) != 0) child_fail("chdir failed\n");
  // Limits are set before the user changes, because raising a hard limit takes a privilege that
  // the change gives up.
  if (options.process_limit) {
    struct rlimit limit = {*options.process_limit, *options.process_limit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) child_fail("cannot limit processes\n");
  }
  for (const auto& [resource, value] : options.limits) {
    struct rlimit limit = {value, value};
    if (::setrlimit(resource, &limit) != 0) child_fail("cannot set a limit\n");
  }
  if (options.user) {
    // Groups before user id, as in runnable_by. This comes after chdir, so the user need not be
    // able to reach cwd by its path.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(options.user->gid, options.user->gid, options.user->gid) != 0 ||
        ::setresuid(options.user->uid, options.user->uid, options.user->uid) != 0) {
      child_fail("cannot change user\n");
    }
  }
  // zemra starts with the signals that end it at their default actions, whatever the
  // test runner ignores or blocks.
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    // Exec resets caught signals but keeps ignored ones ignored, so they are reset by hand.
    // Failures for numbers that the C library reserves are of no interest.
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
  }
  // The mask of blocked signals also survives exec and has to be emptied separately.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(argv[0], argv.data(), envp.data());
  // Reached only when execvpe returns, which it does only on failure.
  child_fail("exec failed\n");
}

// Ends a run that takes longer than `seconds` with SIGALRM (0: no bound). It is stopped
// once the run has ended and before it is reaped, so it never signals a process id that
// another process has taken since.
class Watchdog {
 public:
  Watchdog(pid_t pid, unsigned seconds) {
    // Without a thread, stop() finds nothing to join and returns at once.
    if (seconds == 0) return;
    thread_ = std::thread([this, pid, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before the first wait and after each wakeup, so neither an early
      // stop() nor a spurious wakeup leads to a kill. The result is false only if the time ran out
      // with stopped_ still false.
      if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; })) {
        ::kill(pid, SIGALRM);
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the destructor stops it
  // too; after an explicit stop() this does nothing.
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    {
      // The lock must be released before join: the thread needs the mutex to return from its wait,
      // and holding it here would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread thread_;
};

// Waits until the run has ended, leaving it to be reaped.
void wait_for_end(pid_t pid) {
  siginfo_t info;
  // WNOWAIT leaves the ended child as a zombie. Its process id stays taken until wait_zemra reaps
  // it, which gives the watchdog time to stop.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) std::abort();
  }
}

int open_null_for_writing() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

// Reads both pipes to their ends, whichever the child fills first.
void drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor and reports no events for it, so the finished pipe is
        // neither read nor closed again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::string kind_marker(const char* kind) {
  // The leading byte 1 sets a marker apart from ordinary text contents. A link to "a" is recorded
  // as that byte followed by "<symlink>a".
  return std::string("\x01<") + kind + ">";
}

}  // namespace

const std::vector<std::string>& zemra_command() {
  // Evaluated on the first call only; later changes to the environment have no effect. An empty
  // variable counts as unset, and the path in the ZEMRA_BINARY variable stays one word even if it
  // holds spaces.
  static const std::vector<std::string> command = [] {
    const char* custom = std::getenv("ZEMRA_COMMAND");
    if (custom != nullptr && *custom != '\0') return split_on_spaces(custom);
    const char* binary = std::getenv("ZEMRA_BINARY");
    if (binary != nullptr && *binary != '\0') return std::vector<std::string>{binary};
    return std::vector<std::string>{ZEMRA_BINARY};
  }();
  return command;
}

bool crlf_line_ends() {
  const char* rule = std::getenv("ZEMRA_LINE_ENDS");
  return rule != nullptr && std::string_view(rule) == "crlf";
}

std::string summary(int files, int duplicates, int parts) {
  std::string text = "Uniqe'd " + std::to_string(files) + " files, found " +
                     std::to_string(duplicates) + " duplicates.\n";
  // With parts 0 the second line is left out altogether.
  if (parts != 0) text += "Splitted them into " + std::to_string(parts) + " files.\n";
  return text;
}

std::string distinct_lines(size_t bytes) {
  std::string text;
  char line[64];
  // Whole lines are added until the size is reached, so the result may be longer than asked: a
  // line has 34 bytes, and 100 bytes asked give three lines, 102 bytes. The counter keeps the
  // lines different from one another.
  for (size_t i = 0; text.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "line %08zu of distinct padding\n", i);
    text += line;
  }
  return text;
}

std::string out_text(std::string_view text) {
  if (!crlf_line_ends()) return std::string(text);
  std::string converted;
  for (size_t i = 0; i < text.size(); ++i) {
    // The reverse of console_text, for expected texts written with LF. An LF that already follows
    // a CR is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) converted += '\r';
    converted += text[i];
  }
  return converted;
}

std::optional<User> unprivileged_user() {
  // Only root can switch to another user, so for anyone else there is no user to offer, and
  // callers must handle the empty result.
  if (::geteuid() != 0) return std::nullopt;
  struct passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
  return User{entry->pw_uid, entry->pw_gid};
}

// Standard error less the notes of a command that runs zemra under it ("--PID-- ..."
// lines, which valgrind writes for a system call it does not know): zemra never writes
// such a line.
std::string without_wrapper_notes(std::string text) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The newline stays with its line; a last line without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    // Index of the first byte after the digits, or the line's length if it does not start with
    // "--". For "--123-- x" it moves from 2 to 5, where "-- " follows, so the line is a note; "--
    // x" stays at 2, has no digits and is kept.
    size_t digits = line.size() > 2 && line.substr(0, 2) == "--" ? 2 : line.size();
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    bool note = digits > 2 && digits < line.size() && line.substr(digits).rfind("-- ", 0) == 0;
    if (!note) kept.append(line);
    start = end;
  }
  return kept;
}

RunResult run_zemra(const std::vector<std::string>& arguments, const RunOptions& options) {
  RunResult result;
  if (options.discard_output) {
    // No pipe is needed here, and out and err of the result stay empty.
    int null_out = open_null_for_writing();
    pid_t pid = spawn(arguments, options, null_out, null_out);
    ::close(null_out);
    Watchdog watchdog(pid, options.timeout_seconds);
    wait_for_end(pid);
    watchdog.stop();
    return wait_zemra(pid);
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  pid_t pid = spawn(arguments, options, out.write_end, err.write_end);
  Watchdog watchdog(pid, options.timeout_seconds);
  // Stored before the blocking drain, so that another thread can act on the run while it is going
  // on.
  if (options.started != nullptr) options.started->store(pid);
  ::close(out.write_end);
  ::close(err.write_end);
  // The write ends held here had to be closed first: a pipe reaches its end only when no process
  // holds its write end, this one included.
  std::string out_bytes;
  std::string err_bytes;
  drain(out.read_end, err.read_end, &out_bytes, &err_bytes);
  wait_for_end(pid);
  watchdog.stop();
  // Replaces the whole result, so the captured texts must be filled in afterwards.
  result = wait_zemra(pid);
  result.out = console_text(std::move(out_bytes));
  result.err = console_text(without_wrapper_notes(std::move(err_bytes)));
  return result;
}

// Returns while the run goes on. No watchdog is set, so timeout_seconds has no effect, and the
// caller has to reap the process with wait_zemra.
pid_t start_zemra(const std::vector<std::string>& arguments, const RunOptions& options) {
  int null_out = open_null_for_writing();
  pid_t pid = spawn(arguments, options, null_out, null_out);
  ::close(null_out);
  return pid;
}

// Blocks until the process has ended and reaps it, so a second call for the same pid aborts.
// Either status or signal is set from the outcome; the other keeps its initial value.
RunResult wait_zemra(pid_t pid) {
  RunResult result;
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zemra-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  remove_tree(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// Mounting takes privilege. A failure is kept in error_ and does not abort, which leaves the
// decision to the caller.
TmpfsMount::TmpfsMount(const std::string& path, const std::string& size) : path_(path) {
  std::string options = "size=" + size + ",mode=0755";
  if (::mount("zemra-e2e", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // A detached mount leaves the tree at once, even if some process still has a file open in it.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // A directory that a test made unwritable must become writable before its entries go.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows symbolic links, so without the second test the chmod would reach a
    // directory outside the tree. The mode changes before increment() steps into the directory,
    // which needs it readable.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, std::string_view bytes) {
  // Parent directories are not created; they have to exist already.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A missing file yields a text that names it and no failure here, so it appears as a difference
  // in the caller's comparison.
  if (!file) return "<missing " + path + ">";
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The writer is a separate process because opening a FIFO for writing blocks until a reader opens
// it. The caller has to end it with stop_writer, even when it has finished by itself.
pid_t start_fifo_writer(const std::string& path, std::string bytes) {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid > 0) return pid;
  ::signal(SIGPIPE, SIG_DFL);
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) _exit(1);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // A pipe may take only part of the data, so the loop goes on from where the last write
    // stopped.
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) _exit(1);
    data += n;
    left -= static_cast<size_t>(n);
  }
  _exit(0);
}

void stop_writer(pid_t pid) {
  // A reader that never opened the FIFO leaves the writer blocked in open().
  ::kill(pid, SIGKILL);
  // Until this wait the pid cannot be reused, so the kill above is harmless for a writer that has
  // already finished.
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

std::string directory_marker() {
  return kind_marker("directory");
}
std::string fifo_marker() {
  return kind_marker("fifo");
}
std::string symlink_marker(const std::string& target) {
  return kind_marker("symlink") + target;
}

// Maps each path relative to dir, such as "sub/a", to the file's bytes or to a marker for its
// kind. A directory that cannot be read adds no entries and raises no error.
Files snapshot(const std::string& dir) {
  Files files;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Lexically: a symbolic link is named, not followed.
    std::string name = it->path().lexically_relative(dir).string();
    struct stat info;
    // An entry may vanish between the listing and this call; it is then skipped.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      files[name] = symlink_marker(std::filesystem::read_symlink(it->path(), ignored).string());
    } else if (S_ISDIR(info.st_mode)) {
      files[name] = directory_marker();
    } else if (S_ISFIFO(info.st_mode)) {
      files[name] = fifo_marker();
    } else if (S_ISREG(info.st_mode)) {
      // Only regular files are opened: reading a FIFO could block for want of a writer.
      files[name] = read_file(it->path().string());
    } else {
      files[name] = kind_marker("other");
    }
  }
  return files;
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(dir, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    names.push_back(it->path().filename().string());
  }
  // The file system lists entries in no fixed order, so they are sorted to be comparable.
  // Subdirectories are named but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_temporary_name(std::string_view name) {
  return name.starts_with(".zemra-") && name.ends_with(".tmp");
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command, which is in parentheses and may hold any byte.
  size_t close = line.rfind(')');
  // The state letter stands two bytes after the last ')': in "42 (a) b) S 1" that is 'S'. A zombie
  // ('Z') counts as not running, though it has not been reaped.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool has_output_open(pid_t pid, const std::string& dir) {
  std::error_code ignored;
  // The links in /proc show resolved paths, so dir has to be resolved as well before it can be
  // compared.
  std::string real = std::filesystem::canonical(dir, ignored).string();
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ignored);
  for (; it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
    // The added slash keeps "/tmp/ab" from passing as a file in "/tmp/a".
    if (!target.starts_with(real + "/")) continue;
    std::string_view leaf = std::string_view(target).substr(real.size() + 1);
    // An unnamed file shows as "#INODE (deleted)".
    if (leaf.starts_with("#") || is_temporary_name(leaf)) return true;
  }
  return false;
}

bool lease_break_pending(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  // The colon and the space bound the number, so inode 12 matches neither 112 nor 123.
  std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("BREAKING") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool unnamed_files_supported(const std::string& dir) {
  // Support depends on the file system that holds dir, so it is tried out. The file never gets a
  // name, and closing it leaves nothing behind.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

std::vector<std::string> strace_wrapper(const std::string& system_call, int nth, int signal_number,
                                        const std::string& trace) {
  // strace is there, and may trace here (a container can forbid it).
  static const bool available = std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
  if (!available) return {};
  return {"strace",
          "-f",
          "-qq",
          "-o",
          trace,
          "-e",
          "trace=" + system_call,
          "-e",
          "inject=" + system_call + ":signal=" + std::to_string(signal_number) +
              ":when=" + std::to_string(nth)};
}

}  // namespace

std::vector<std::string> signal_at_call(const std::string& system_call, int nth,
                                        int signal_number) {
  return strace_wrapper(system_call, nth, signal_number, "/dev/null");
}

namespace {

// The id of the process `trace` shows stopped, once strace has written it; 0 when the
// traced run `tracer` ended without stopping.
pid_t wait_for_stop(const std::string& trace, pid_t tracer) {
  for (;;) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (line.find(STOP_LINE) != std::string::npos) return std::atoi(line.c_str());
    }
    if (!running(tracer)) return 0;
    std::this_thread::yield();
  }
}

}  // namespace

StoppedRun::StoppedRun(const std::vector<std::string>& arguments, RunOptions options,
                       const std::string& system_call, int nth)
    : trace_(traces_ / "trace") {
  // strace counts the calls of each thread apart: one thread, so that `nth` is the run's.
  options.environment["ZEMRA_TEST_CORES"] = "1";
  options.wrapper = strace_wrapper(system_call, nth, SIGSTOP, trace_);
  traced_ = !options.wrapper.empty();
  if (!traced_) return;
  // strace runs as the run's user, who writes the trace there.
  if (options.user) ::chmod(traces_.path().c_str(), 0777);
  options.started = &tracer_;
  run_ = std::thread([this, arguments, options] { ended_ = run_zemra(arguments, options); });
  while (tracer_.load() == 0) std::this_thread::yield();
  pid_ = wait_for_stop(trace_, tracer_.load());
}

bool StoppedRun::resume() {
  if (pid_ == 0 || resumed_) return false;
  resumed_ = true;
  return ::kill(pid_, SIGCONT) == 0;
}

const RunResult& StoppedRun::finish() {
  if (run_.joinable()) {
    resume();
    run_.join();
  }
  return ended_;
}

namespace {

// A file's bytes, quoted and cut short, for a list of differences.
std::string excerpt(std::string_view bytes) {
  std::string shown = "\"";
  shown += escaped(bytes, 80);
  shown += '"';
  return shown;
}

}  // namespace

// An empty result means that both sets are equal, which expect_files relies on.
std::string describe_differences(const Files& expected, const Files& actual) {
  std::string text;
  for (const auto& [name, bytes] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      text += "  missing: " + name + "\n";
      continue;
    }
    const std::string& got = found->second;
    if (got == bytes) continue;
    // Length of the common beginning. If one text is the start of the other, this is the shorter
    // length: "ab" against "abc" gives 2.
    size_t at = 0;
    while (at < bytes.size() && at < got.size() && bytes[at] == got[at]) ++at;
    // Up to 16 equal bytes are shown before the difference for orientation: a difference at 20
    // shows from 4, one at 5 from 0.
    size_t from = at > 16 ? at - 16 : 0;
    text += "  " + name + ": expected " + std::to_string(bytes.size()) + " bytes, got " +
            std::to_string(got.size()) + ", first difference at " + std::to_string(at) +
            "\n    expected " + excerpt(std::string_view(bytes).substr(from)) + "\n    got      " +
            excerpt(std::string_view(got).substr(from)) + "\n";
  }
  // The first loop sees only expected names, so extra files need a pass of their own.
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) text += "  unexpected: " + name + " = " + excerpt(bytes) + "\n";
  }
  return text;
}

void expect_files(const std::string& dir, const Files& expected) {
  std::string differences = describe_differences(expected, snapshot(dir));
  EXPECT_TRUE(differences.empty()) << "files after the run:\n" << differences;
}

void check_case(const Case& c) {
  // GTEST_SKIP returns from this function only; a caller's code after the call still runs.
  if (c.posix_only && crlf_line_ends()) GTEST_SKIP() << "a POSIX-only case";
  TempDir dir;
  // These files are written before setup runs, so they cannot lie in a directory that setup
  // creates.
  for (const auto& [name, bytes] : c.before) write_file(dir / name, bytes);
  if (c.setup) c.setup(dir.path());
  check_run(c, dir.path());
}

void check_run(const Case& c, const std::string& dir) {
  RunResult result = run_zemra(c.arguments, RunOptions{.cwd = dir});
  // EXPECT checks go on after a mismatch, so one failing run reports its output, its status and
  // its files together.
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, c.status);
  // The whole tree is compared, so c.after must also list the files that the run leaves unchanged,
  // and the directories.
  expect_files(dir, c.after);
}

}  // namespace zemra::e2e
