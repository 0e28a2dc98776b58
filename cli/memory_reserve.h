// Memory held back for the run's bookkeeping while files run at once, so that running short is a
// shortage and not the end of the run.

#ifndef ZEMRA_CLI_MEMORY_RESERVE_H_
#define ZEMRA_CLI_MEMORY_RESERVE_H_

namespace zemra {

// Memory set aside for the run's bookkeeping (names, messages, lists) while files are
// done side by side. A block the bookkeeping cannot have then is a shortage that the
// workers beside it may have caused, not the end of the run: a piece of the reserve goes
// back so that the block can be had, the shortage is noted, and the scheduler goes on one
// file at a time from the first file not yet ended. Alone, as in a run one file at a
// time, such a block ends the run ("zemra: Cannot allocate memory").

// What operator new calls when memory ran out (the new handler): while a reserve is held
// and has a piece left, frees that piece, notes the shortage and returns, so that the
// allocation is tried again; otherwise ends the run (end_run_out_of_memory).
void on_memory_exhausted();

// Holds the reserve for as long as it lives: as many pieces as can be had, up to
// MEMORY_RESERVE_PIECES. One at a time.
class MemoryReserve {
 public:
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // Whether the bookkeeping has drawn on the reserve since it was taken.
  bool ran_short() const;
};

// Pieces large enough to be mapped on their own rather than carved from the heap, so that
// one freed goes back to the system whole, and the reserve pins nothing of the heap.
constexpr int MEMORY_RESERVE_PIECES = 4;
constexpr unsigned long MEMORY_RESERVE_PIECE_SIZE = 256 << 10;

}  // namespace zemra

#endif  // ZEMRA_CLI_MEMORY_RESERVE_H_
