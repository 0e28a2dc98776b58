#include "cli/memory_reserve.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/mutex.h"
#include "platform/startup.h"

namespace zemra {

namespace {

// Pieces rather than one block: a piece freed lets the bookkeeping go on, and the rest
// stays for the next block it cannot have while the workers stop.
struct Reserve {
  Mutex mutex;
  std::array<void*, MEMORY_RESERVE_PIECES> pieces GUARDED_BY(mutex) = {};
  std::atomic<bool> drawn_on{false};
};

Reserve& reserve() {
  static Reserve the_reserve;
  return the_reserve;
}

}  // namespace

void on_memory_exhausted() {
  Reserve& r = reserve();
  {
    MutexLock lock(&r.mutex);
    for (void*& piece : r.pieces) {
      if (piece == nullptr) continue;
      std::free(piece);
      piece = nullptr;
      r.drawn_on.store(true);
      return;
    }
  }
  end_run_out_of_memory();
}

MemoryReserve::MemoryReserve() {
  Reserve& r = reserve();
  MutexLock lock(&r.mutex);
  r.drawn_on.store(false);
  for (void*& piece : r.pieces) piece = std::malloc(MEMORY_RESERVE_PIECE_SIZE);
}

MemoryReserve::~MemoryReserve() {
  Reserve& r = reserve();
  MutexLock lock(&r.mutex);
  for (void*& piece : r.pieces) {
    std::free(piece);
    piece = nullptr;
  }
}

bool MemoryReserve::ran_short() const {
  return reserve().drawn_on.load();
}

}  // namespace zemra
