#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>

#include "platform/posix_temporaries.h"
#include "platform/startup.h"

namespace zemra {

namespace {

// A standard descriptor the process was started without is opened on the null device,
// so that no file of the run takes its number and receives the messages: what goes to
// a closed stream is dropped. Where there is no null device, the root directory as a
// path holds the number, and writes to it fail.
void hold_standard_descriptors() {
  // One call asks after the three: a closed one comes back POLLNVAL.
  struct pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(standard, 3, 0) < 0) return;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if ((standard[fd].revents & POLLNVAL) == 0) continue;
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) opened = ::open("/", O_PATH | O_DIRECTORY);
    // The lowest free number is taken, and the lower ones are open by now.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool limited(int resource) {
  struct rlimit limit;
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Under a limit on the address space (or the data), what one file's pass frees must be
// there for the next and for a file done alone after a shortage, whatever the files
// beside it did: every buffer of a pass (the smallest is 128 KiB) is mapped and unmapped
// on its own rather than kept and reused from the heap, where the bookkeeping's small
// blocks above a freed one would keep it from going back; the heap grows by what is asked
// and no more, its free top goes back past a fixed size, and the threads
// share the one heap instead of reserving 64 MiB of address space each (or, where that is
// refused, taking a page for every small block). Without a limit the allocator keeps
// what it frees, for speed.
void give_memory_back_under_limits() {
#if defined(__GLIBC__)
  if (!limited(RLIMIT_AS) && !limited(RLIMIT_DATA)) return;
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  ::mallopt(M_TOP_PAD, 0);
#endif
}

}  // namespace

void end_run_out_of_memory() {
  static const char MESSAGE[] = "zemra: Cannot allocate memory\n";
  // Nothing here allocates: the write is raw and the temporaries' table is fixed.
  (void)!::write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
  remove_live_temporaries();
  ::_exit(1);
}

void platform_startup() {
  hold_standard_descriptors();
  give_memory_back_under_limits();
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void prepare_for_threads() {
  install_temporary_signal_handlers();
}

}  // namespace zemra
