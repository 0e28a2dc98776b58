/*
 * Keeps read leases in a fixed table that ordinary code shares with the SIGIO handler. A slot's
 * index is the caller's handle from hold_read_lease until release_lease; in between,
 * note_lease_break finds the slot by descriptor and sets the flag lease_broken reads.
 */
#include "platform/posix_leases.h"

#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <cstddef>

namespace zemra {

namespace {

constexpr size_t LEASE_SLOTS = 64;

struct LeaseSlot {
  std::atomic<int> fd{-1};  // -1: free; -2: being taken
  std::atomic<bool> broken{false};
};

LeaseSlot leases[LEASE_SLOTS];
std::atomic<bool> leases_allowed{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

}  // namespace

int hold_read_lease(int fd) {
  if (!leases_allowed.load()) return -1;
  for (size_t i = 0; i < LEASE_SLOTS; ++i) {
    int expected = -1;
    LeaseSlot& slot = leases[i];
    if (!slot.fd.compare_exchange_strong(expected, -2)) continue;
    // Cleared before the descriptor is published, and published before the lease is asked for: a
    // break right after the grant then finds its slot, and its mark is not wiped.
    slot.broken.store(false);
    slot.fd.store(fd);
    // The break comes as SIGIO with the descriptor in its siginfo.
    if (::fcntl(fd, F_SETSIG, SIGIO) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      return static_cast<int>(i);
    }
    slot.fd.store(-1);
    return -1;
  }
  return -1;
}

bool lease_broken(int slot) {
  if (slot < 0) return false;
  if (leases[slot].broken.load()) return true;
  // A break under way shows at once, before its signal is handled.
  return ::fcntl(leases[slot].fd.load(), F_GETLEASE) != F_RDLCK;
}

void release_lease(int slot) {
  if (slot < 0) return;
  // The descriptor must still be open here. The slot is freed last, so no other caller claims it
  // before the lease is dropped.
  int fd = leases[slot].fd.load();
  if (fd >= 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  leases[slot].fd.store(-1);
}

void note_lease_break(int fd) {
  for (LeaseSlot& slot : leases) {
    if (fd >= 0 && slot.fd.load() == fd) {
      slot.broken.store(true);
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
}

void allow_leases() {
  leases_allowed.store(true);
}

}  // namespace zemra
