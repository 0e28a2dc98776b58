// Read leases on inputs being replaced, so that an open for writing by another process is seen.

#ifndef ZEMRA_PLATFORM_POSIX_LEASES_H_
#define ZEMRA_PLATFORM_POSIX_LEASES_H_

namespace zemra {

// Read leases on inputs that are being replaced: while one is held, another process that
// opens the file for writing or truncates it breaks the lease, and the kernel tells this
// process with SIGIO before that open returns. The lease is then let go at once, so the
// writer does not wait, and the break is kept for the replacement to see. A fixed table
// written without locks, for the signal handler.

// Takes a read lease on the input `fd` (opened read-only). Returns the slot to ask and
// release it by, or -1 when none is granted: the file is not the process's own (and it
// lacks CAP_LEASE), the file system keeps no leases, someone has the file open for
// writing, or the run has no SIGIO handler to hear of a break.
int hold_read_lease(int fd);

// Whether the lease in `slot` was broken since it was taken, or a break is under way.
// False for -1.
bool lease_broken(int slot);

// Lets the lease in `slot` go; -1 is ignored.
void release_lease(int slot);

// For the SIGIO handler: the lease on `fd` was broken.
void note_lease_break(int fd);

// Called once the SIGIO handler is installed: from then on leases are taken.
void allow_leases();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_LEASES_H_
