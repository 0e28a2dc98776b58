#include "platform/posix_temporaries.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace zemra {

namespace {

// Enough for every output of the files a run holds at once, each file's parts among them
// (a window of 16 files of -s64). Beyond it a temporary cannot be made ("Too many open
// files"), which the run meets as a shortage.
constexpr size_t TEMPORARY_SLOTS = 1024;

enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct TemporarySlot {
  std::atomic<int> state{kFree};
  int dir_fd = -1;
  char name[TEMPORARY_NAME_SIZE] = {};
};

TemporarySlot temporaries[TEMPORARY_SLOTS];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// Makings of temporaries in progress, on all threads and on this one; set once the
// handler has begun.
std::atomic<int> makings{0};
thread_local int makings_here = 0;
std::atomic<bool> ending{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");

// Waits, for at most about a second, until no other thread is making a temporary.
void wait_for_makings() {
  struct timespec pause = {0, 100 * 1000};
  for (int i = 0; i < 10000 && makings.load() > makings_here; ++i) ::nanosleep(&pause, nullptr);
}

// Removes every live temporary and ends the process as the signal would have: the
// handler ran once (SA_RESETHAND), so the re-raised signal takes its default action as
// soon as the handler returns. Only async-signal-safe calls here.
void remove_temporaries(int signal_number) {
  ending.store(true);
  wait_for_makings();
  for (TemporarySlot& slot : temporaries) {
    if (slot.state.load(std::memory_order_acquire) == kLive) {
      ::unlinkat(slot.dir_fd, slot.name, 0);
    }
  }
  ::raise(signal_number);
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
  ++makings_here;
  ++makings;
  // The handler has begun: the process ends as soon as it returns.
  while (ending.load()) ::pause();
}

TemporaryMaking::~TemporaryMaking() {
  --makings;
  --makings_here;
}

int record_temporary(int dir_fd, const char* name) {
  for (size_t i = 0; i < TEMPORARY_SLOTS; ++i) {
    int expected = kFree;
    TemporarySlot& slot = temporaries[i];
    if (slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      slot.dir_fd = dir_fd;
      std::strncpy(slot.name, name, TEMPORARY_NAME_SIZE - 1);
      slot.state.store(kLive, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot >= 0) temporaries[slot].state.store(kFree, std::memory_order_release);
}

void install_temporary_signal_handlers() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous;
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = remove_temporaries;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace zemra
