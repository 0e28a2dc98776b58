// The run's named temporaries, for the signal handler that removes them.

#ifndef ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_
#define ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_

#include <csignal>
#include <cstddef>

namespace zemra {

// The named temporaries of the run, for the signal handler that removes them. A fixed
// table written without locks, so the handler may read it at any instant while outputs
// on several threads come and go. Unnamed temporaries need none of it: they vanish with
// the process.

// Room for a temporary's name with its terminating null.
constexpr size_t TEMPORARY_NAME_SIZE = 32;

// Makes `name` (a fresh temporary's name, unique to the run) in `buffer` of
// TEMPORARY_NAME_SIZE bytes: ".zemra-" and 16 random hex digits and ".tmp".
void make_temporary_name(char* buffer);

// Held by a thread while it records a temporary and makes its file, so the handler sees
// the two as one step; or while it names a result and renames it, so that no signal comes
// between. The signals that end the process are blocked on the thread meanwhile, those of
// a fault too (another process may send them); one that another thread takes waits for
// the makings in progress, the last of which then removes the temporaries and ends the
// process as the signal would. Once a signal has come no making starts: the thread waits
// for the end of the process instead. A making within another of the same thread is part
// of it.
class TemporaryMaking {
 public:
  TemporaryMaking();
  ~TemporaryMaking();
  TemporaryMaking(const TemporaryMaking&) = delete;
  TemporaryMaking& operator=(const TemporaryMaking&) = delete;

 private:
  sigset_t saved_;
};

// Records, within a making, that the temporary `name` relative to the directory `dir_fd`
// may exist; done before the file is made, so it is never unrecorded while it exists.
// Returns the slot to forget it by, or -1 when the table is full.
int record_temporary(int dir_fd, const char* name);

// Forgets the slot once its temporary is renamed or removed; -1 is ignored.
void forget_temporary(int slot);

// Installs, once for the run, the handlers of every signal whose default ends the process
// (but SIGKILL and SIGSTOP, which cannot be caught, and SIGPIPE and SIGXFSZ, which the run
// ignores). A signal that is ignored stays ignored, and one sent from outside that has a
// handler already (a test harness's) keeps it. SIGIO also serves the leases on
// inputs. Needed before a named temporary outlives its making, and before a second thread
// starts (which could take a signal while another holds a making); a process with one
// thread whose names live only within makings needs none: a signal waits for the making
// to end, and the name is gone by then.
void install_temporary_signal_handlers();

// Installs, once, the handler of SIGIO alone, which tells of broken leases on inputs (and
// ends the run as above when another process sends it); needed before a lease is taken.
void install_lease_signal_handler();

// Removes every live temporary now; async-signal-safe. For a run that ends at once.
void remove_live_temporaries();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_TEMPORARIES_H_
