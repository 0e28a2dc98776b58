#include "pass/handoff.h"

#include "pass/spin.h"

namespace zemra {

// The turn is stored before the sleepers are counted, and a sleeper counts itself before
// it looks at the turn (both in one order for every thread), so one of them sees the
// other: the sleeper the turn, or the giver the sleeper, whom it wakes under the mutex
// that the sleeper holds until it sleeps.
void Handoff::give(Turn turn) {
  turn_.store(turn);
  wake();
}

void Handoff::stop() {
  stopped_.store(true);
  wake();
}

void Handoff::wake() {
  if (sleepers_.load() == 0) return;
  MutexLock lock(&mutex_);
  changed_.notify_all();
}

bool Handoff::wait_for(Turn turn) {
  if (!spin_until([&] { return ready(turn); })) {
    MutexLock lock(&mutex_);
    sleepers_.fetch_add(1);
    while (!ready(turn)) changed_.wait(&mutex_);
    sleepers_.fetch_sub(1);
  }
  return turn_.load() == turn && !stopped_.load();
}

}  // namespace zemra
