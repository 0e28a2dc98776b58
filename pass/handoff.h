// A buffer passed back and forth between two threads, the one that fills it and the one that
// takes what was filled, each waiting for its turn without a wake from sleep when it comes soon.

#ifndef ZEMRA_PASS_HANDOFF_H_
#define ZEMRA_PASS_HANDOFF_H_

#include <atomic>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zemra {

// Whose turn it is, and a stop that ends the filler's waits. What the buffer holds belongs
// to the side whose turn it is: a give() publishes what that side wrote to the other,
// whose wait_for() then returns. A wait spins for a while (about a block's read) before it
// sleeps: waking a sleeping thread took 40 to 75 µs on a loaded machine, as long as the
// read of a 1 MiB block, so a wake per block would double the time per block.
class Handoff {
 public:
  enum class Turn { kFill, kTake };

  // Sets the turn and clears the stop, while no other thread uses the handoff.
  void reset(Turn turn) {
    turn_.store(turn);
    stopped_.store(false);
  }

  // Gives the buffer to the other side.
  void give(Turn turn) EXCLUDES(mutex_);

  // Waits until it is `turn`'s turn or stop() came: true when it is the turn and no stop
  // came.
  [[nodiscard]] bool wait_for(Turn turn) EXCLUDES(mutex_);

  // Whose turn it is, for a side that knows the other waits no more.
  Turn turn() const { return turn_.load(); }

  // Ends the waits, at once and from now on, until the next reset().
  void stop() EXCLUDES(mutex_);

 private:
  bool ready(Turn turn) const { return turn_.load() == turn || stopped_.load(); }
  void wake() EXCLUDES(mutex_);

  std::atomic<Turn> turn_{Turn::kFill};
  std::atomic<bool> stopped_{false};
  std::atomic<int> sleepers_{0};  // waits asleep on `changed_`, to be woken
  Mutex mutex_;
  CondVar changed_;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_HANDOFF_H_
