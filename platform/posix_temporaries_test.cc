// A signal and the temporaries of the run: a temporary being made when the signal comes
// is made whole and then removed, and one that exists is removed; the process ends by
// the signal. Each case runs in a child process, which the signal ends.
#ifndef _WIN32

#include "platform/posix_temporaries.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix_file_system.h"
#include "platform/posix_output_file.h"
#include "platform/startup.h"
#include "platform/test_seams.h"
#include "tests/input_dir_test_base.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

int to_parent = -1;    // the child tells the parent how far it got
int from_parent = -1;  // and waits for its word to go on

void tell(char what) {
  if (::write(to_parent, &what, 1) != 1) ::_exit(3);
}

// Within the making: says so, then waits until the parent lets it go on.
void hold_making() {
  tell('m');
  char go = 0;
  if (::read(from_parent, &go, 1) != 1) ::_exit(4);
}

// Makes an output for `input` and closes it, and commits it when asked: on the way it
// takes a private name, when it is made or, made unnamed, before the rename that replaces
// the output standing at its name.
void make_closed_output(const std::string& input, bool commit) {
  PosixFileSystem fs;
  std::unique_ptr<ReadableFile> file;
  std::unique_ptr<WritableFile> output;
  if (!fs.open_read(input, &file).is_ok() ||
      !fs.create_output({input + ".zem", input + ".zem", CreateMode::kBeside}, *file, &output)
           .is_ok() ||
      !output->append("partial\n").is_ok() || !output->close().is_ok()) {
    ::_exit(5);
  }
  if (commit) (void)output->commit();
  // The output is left as it is: the signal must take it.
  (void)output.release();
}

class TemporarySignals : public InputDirTest {
 protected:
  void SetUp() override {
    // The children are forked from a process with no other thread: the pool's idle ones,
    // left by earlier tests, end first (ThreadSanitizer allows no thread after such a fork).
    end_pool_threads_for_fork();
    InputDirTest::SetUp();
  }
};

// A temporary's making is held open on one thread while the signal comes to another: the
// handler lets the making end, which ends the process. A temporary made at the create is
// made whole and removed; an unnamed output that replaces an output takes its private name
// and the final one in the same making, so the signal finds the result placed whole and no
// temporary. The signals of a fault, sent by another process, wait as the others do.
TEST_F(TemporarySignals, AMakingHeldOpenEndsWhole) {
  struct Row {
    bool unnamed;
    int signal_number;
  };
  for (Row row : {Row{true, SIGTERM}, Row{false, SIGTERM}, Row{true, SIGSEGV}, Row{false, SIGBUS},
                  Row{true, SIGABRT}}) {
    SCOPED_TRACE(std::string(row.unnamed ? "named at the commit" : "named from the start") +
                 ", signal " + std::to_string(row.signal_number));
    if (row.unnamed) std::ofstream(input_ + ".zem") << "old\n";
    int up[2];
    int down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No core file is written for the fault signals.
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      to_parent = up[1];
      from_parent = down[0];
      allow_unnamed_outputs(row.unnamed);
      install_temporary_signal_handlers();
      set_making_hook(hold_making);
      // The signal is taken here only, once the making is held.
      sigset_t taken;
      sigemptyset(&taken);
      sigaddset(&taken, row.signal_number);
      ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
      std::thread maker([&] {
        ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
        // The signal comes while its private name is made: the commit never ends.
        make_closed_output(input_, true);
      });
      sigset_t all_but_taken;
      ::pthread_sigmask(SIG_BLOCK, nullptr, &all_but_taken);
      sigdelset(&all_but_taken, row.signal_number);
      ::sigsuspend(&all_but_taken);
      // A signal the handler left to be taken would be taken here.
      ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
      tell('h');  // the handler ran and returned: the process waits for the making
      maker.join();
      ::_exit(6);  // the end of the making should have ended the process
    }
    ::close(up[1]);
    ::close(down[0]);
    char got = 0;
    ASSERT_EQ(::read(up[0], &got, 1), 1);
    ASSERT_EQ(got, 'm');
    ASSERT_EQ(::kill(child, row.signal_number), 0);
    ssize_t n = ::read(up[0], &got, 1);
    bool waited = n == 1 && got == 'h';
    EXPECT_TRUE(waited) << "the process ended while a temporary was being made";
    if (waited) {
      ASSERT_EQ(::write(down[1], "g", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal_number)
        << "status " << status << (WIFEXITED(status) ? " (exited)" : "");
    if (row.unnamed) {
      EXPECT_EQ(names(), (std::vector<std::string>{"in", "in.zem"}));
      std::ifstream placed(input_ + ".zem");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(placed), {}), "partial\n");
      std::filesystem::remove(input_ + ".zem");
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"in"});
    }
    ::close(up[0]);
    ::close(down[1]);
  }
}

// With no making under way, the signal removes what exists at once, whichever of the
// signals whose default ends the process it is, those of a fault (sent here) included.
TEST_F(TemporarySignals, EveryEndingSignalRemovesTheTemporaries) {
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                            SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX, SIGABRT, SIGSYS}) {
    SCOPED_TRACE(signal_number);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No core file is written for SIGQUIT.
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      install_temporary_signal_handlers();
      // A temporary with a name, for the handler to remove.
      allow_unnamed_outputs(false);
      make_closed_output(input_, false);
      ::raise(signal_number);
      ::_exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_EQ(names(), std::vector<std::string>{"in"});
  }
}

volatile sig_atomic_t own_handler_ran = 0;

// A signal the process already handles (a test harness's alarm, say) keeps its handler:
// the run takes over only those whose action is the default.
TEST_F(TemporarySignals, AHandlerThatWasThereStays) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction own = {};
    own.sa_handler = [](int) { own_handler_ran = 1; };
    sigemptyset(&own.sa_mask);
    ::sigaction(SIGALRM, &own, nullptr);
    install_temporary_signal_handlers();
    ::raise(SIGALRM);
    ::_exit(own_handler_ran == 1 ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Memory the run's bookkeeping cannot get ends the run at once: the message, status 1,
// and no named temporary left.
TEST_F(TemporarySignals, OutOfMemoryEndsTheRunAndLeavesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        allow_unnamed_outputs(false);
        make_closed_output(input_, false);
        if (names().size() != 2) ::_exit(7);
        end_run_out_of_memory();
      },
      testing::ExitedWithCode(1), "^zemra: Cannot allocate memory\n$");
  EXPECT_EQ(names(), std::vector<std::string>{"in"});
}

}  // namespace

}  // namespace zemra

#endif  // _WIN32
