#ifndef ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_
#define ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_

#include <cstddef>

namespace zemra {

// The live temporaries of the run, for the signal handler that removes them. A fixed
// table written without locks, so the handler may read it at any instant while outputs
// on several threads come and go.

// Room for a temporary's name with its terminating null.
constexpr size_t TEMPORARY_NAME_SIZE = 32;

// Makes `name` (a fresh temporary's name, unique to the run) in `buffer` of
// TEMPORARY_NAME_SIZE bytes: ".zemra-" and 16 random hex digits and ".tmp".
void make_temporary_name(char* buffer);

// Records that the temporary `name` relative to the directory `dir_fd` may exist. Done
// before the file is made, so it is never unrecorded while it exists. Returns the slot
// to forget it by, or -1 when the table is full.
int record_temporary(int dir_fd, const char* name);

// Forgets the slot once its temporary is renamed or removed; -1 is ignored.
void forget_temporary(int slot);

// Held by a thread while it makes a temporary, from its record to its open. The signal
// handler waits for the makings in progress before it removes the temporaries, and none
// starts once it has begun: a thread that would start one waits for the end of the
// process instead. So no temporary made on another thread outlives the signal.
class TemporaryMaking {
 public:
  TemporaryMaking();
  ~TemporaryMaking();
  TemporaryMaking(const TemporaryMaking&) = delete;
  TemporaryMaking& operator=(const TemporaryMaking&) = delete;
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void install_temporary_signal_handlers();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_
