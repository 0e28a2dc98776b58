#include "platform/posix_temporaries.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/posix_leases.h"
#include "platform/test_seams.h"

namespace zemra {

namespace {

// Enough for every named output a run holds at once: where outputs have no name, those
// within a making; elsewhere the outputs waiting for their turn (OUTPUTS_WAITING_OPEN_MAX)
// and those being written. Beyond it a temporary cannot be made ("Too many open files"),
// which the run meets as a shortage.
constexpr size_t TEMPORARY_SLOTS = 1024;

enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct TemporarySlot {
  std::atomic<int> state{kFree};
  int dir_fd = -1;
  char name[TEMPORARY_NAME_SIZE] = {};
};

TemporarySlot temporaries[TEMPORARY_SLOTS];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

// Makings in progress on all threads; the signal that ends the run, once one has come.
std::atomic<int> makings{0};
std::atomic<int> ending_signal{0};
std::atomic<void (*)()> making_hook{nullptr};
// The makings this thread is within: an inner one changes nothing.
thread_local int making_depth = 0;

// Signals a fault raises on the thread that caused it: those cannot wait for a making.
// Sent by another process they are sent signals as any other, and a making blocks them.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
constexpr size_t FAULTS = sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0];
// What each fault signal did before, which it does again once the temporaries are gone
// (a sanitizer's report, or the default).
struct sigaction fault_actions[FAULTS];
// The others whose default ends the process, sent by other processes or the kernel.
constexpr int SENT_SIGNALS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

template <typename Visit>
void for_each_sent_signal(Visit visit) {
  for (int signal_number : SENT_SIGNALS) visit(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
}

const sigset_t& sent_signals() {
  static const sigset_t set = [] {
    sigset_t made;
    sigemptyset(&made);
    for_each_sent_signal([&](int signal_number) { sigaddset(&made, signal_number); });
    return made;
  }();
  return set;
}

// What a making blocks: the sent signals, and the fault signals, which another process can
// send as well. A fault within a making (its few system calls) is taken as if unhandled.
const sigset_t& making_signals() {
  static const sigset_t set = [] {
    sigset_t made = sent_signals();
    for (int fault : FAULT_SIGNALS) sigaddset(&made, fault);
    return made;
  }();
  return set;
}

// Once SIGIO has the handler, a making leaves it to come: a broken lease is then let go at
// once, and the handler defers a SIGIO sent from outside to the end of the makings.
std::atomic<bool> sigio_handled{false};

const sigset_t& making_signals_but_io() {
  static const sigset_t set = [] {
    sigset_t made = making_signals();
    sigdelset(&made, SIGIO);
    return made;
  }();
  return set;
}

// Removes every live temporary. Only async-signal-safe calls here and below.
void remove_temporaries() {
  for (TemporarySlot& slot : temporaries) {
    if (slot.state.load(std::memory_order_acquire) == kLive) {
      ::unlinkat(slot.dir_fd, slot.name, 0);
    }
  }
}

// Ends the process as the signal would have: with its default action restored, it is
// taken as soon as the calling thread unblocks it (at the end of the handler or making).
void end_by(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

void finish_signal() {
  remove_temporaries();
  end_by(ending_signal.load());
}

// Keeps errno as the interrupted code left it, whatever the handler's calls do to it.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

void on_signal(int signal_number, siginfo_t* info, void*) {
  SavedErrno saved;
  // The kernel tells of a broken lease with SIGIO; another process's SIGIO ends the run.
  if (signal_number == SIGIO && info != nullptr && info->si_code == POLL_MSG) {
    note_lease_break(info->si_fd);
    return;
  }
  // A fault of this process's own cannot wait; one sent from outside waits as the others.
  bool from_outside = info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid();
  for (size_t i = 0; i < FAULTS && !from_outside; ++i) {
    if (FAULT_SIGNALS[i] != signal_number) continue;
    remove_temporaries();
    ::sigaction(signal_number, &fault_actions[i], nullptr);
    // A fault comes again when the handler returns; a raised one is raised again.
    if (info == nullptr || info->si_code <= 0) ::raise(signal_number);
    return;
  }
  int none = 0;
  ending_signal.compare_exchange_strong(none, signal_number);
  // A making on another thread ends the process once its file is recorded and made.
  if (makings.load() == 0) finish_signal();
}

uint64_t random_bits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  // No entropy yet (early boot): the time and process id still differ between runs, and
  // a name taken already is skipped by the exclusive create.
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
         (static_cast<uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15);
}

// Makes on_signal the handler of `signal_number`, unless the caller chose to ignore it
// (nohup): then it stays ignored. A signal sent from outside is taken over only from its
// default action: a handler the process had (a test harness's alarm) stays its own. A
// fault's handler is taken over, and done again afterwards. `previous` receives what it
// did before.
void install_handler(int signal_number, struct sigaction* previous, bool is_fault) {
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // One handler at a time: a second signal waits until the first has ended the process.
  action.sa_mask = sent_signals();
  for (int fault : FAULT_SIGNALS) sigaddset(&action.sa_mask, fault);
  if (::sigaction(signal_number, nullptr, previous) != 0) return;
  if (previous->sa_handler == SIG_IGN) return;
  if (!is_fault && previous->sa_handler != SIG_DFL) return;
  if (::sigaction(signal_number, &action, nullptr) == 0 && signal_number == SIGIO) {
    sigio_handled.store(true);
    allow_leases();
  }
}

void install_every_handler() {
  struct sigaction previous;
  for_each_sent_signal(
      [&](int signal_number) { install_handler(signal_number, &previous, false); });
  for (size_t i = 0; i < FAULTS; ++i) install_handler(FAULT_SIGNALS[i], &fault_actions[i], true);
}

}  // namespace

void make_temporary_name(char* buffer) {
  static const char DIGITS[] = "0123456789abcdef";
  uint64_t bits = random_bits();
  char* out = buffer;
  for (const char* prefix = ".zemra-"; *prefix != '\0'; ++prefix) *out++ = *prefix;
  for (int i = 0; i < 16; ++i, bits >>= 4) *out++ = DIGITS[bits & 15];
  for (const char* suffix = ".tmp"; *suffix != '\0'; ++suffix) *out++ = *suffix;
  *out = '\0';
}

TemporaryMaking::TemporaryMaking() {
  if (making_depth++ > 0) return;  // within a making of this thread already
  ::pthread_sigmask(SIG_BLOCK, sigio_handled.load() ? &making_signals_but_io() : &making_signals(),
                    &saved_);
  makings.fetch_add(1);
  if (ending_signal.load() == 0) return;
  // A signal has come: nothing more is made, and the process ends with it.
  if (makings.fetch_sub(1) == 1) finish_signal();
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  for (;;) ::pause();
}

TemporaryMaking::~TemporaryMaking() {
  if (--making_depth > 0) return;
  if (makings.fetch_sub(1) == 1 && ending_signal.load() != 0) finish_signal();
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int record_temporary(int dir_fd, const char* name) {
  for (size_t i = 0; i < TEMPORARY_SLOTS; ++i) {
    int expected = kFree;
    TemporarySlot& slot = temporaries[i];
    if (slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      slot.dir_fd = dir_fd;
      std::strncpy(slot.name, name, TEMPORARY_NAME_SIZE - 1);
      slot.state.store(kLive, std::memory_order_release);
      if (void (*hook)() = making_hook.load()) hook();
      return static_cast<int>(i);
    }
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) temporaries[slot].state.store(kFree, std::memory_order_release);
}

void remove_live_temporaries() {
  remove_temporaries();
}

void set_making_hook(void (*hook)()) {
  making_hook.store(hook);
}

void install_temporary_signal_handlers() {
  static std::once_flag installed;
  std::call_once(installed, install_every_handler);
}

void install_lease_signal_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction previous;
    install_handler(SIGIO, &previous, false);
  });
}

}  // namespace zemra
