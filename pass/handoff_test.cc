#include "pass/handoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zemra {

namespace {

using Turn = Handoff::Turn;

// A value passed back and forth many times: the taker sees each one the filler wrote, in
// order, and the filler writes only on its turn (else the taker would see a value twice or
// miss one). The waits both spin and sleep here, whichever comes.
TEST(Handoff, EachSideWorksOnlyOnItsTurn) {
  constexpr int ROUNDS = 2000;
  Handoff handoff;
  handoff.reset(Turn::kFill);
  int slot = -1;
  std::thread filler([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      if (!handoff.wait_for(Turn::kFill)) return;
      slot = i;
      handoff.give(Turn::kTake);
    }
  });
  std::vector<int> seen;
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_TRUE(handoff.wait_for(Turn::kTake));
    seen.push_back(slot);
    handoff.give(Turn::kFill);
  }
  filler.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(ROUNDS));
  for (int i = 0; i < ROUNDS; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

// A stop ends a wait that would never be served, asleep or not, and every wait after it,
// until the next reset.
TEST(Handoff, AStopEndsTheWaits) {
  Handoff handoff;
  handoff.reset(Turn::kTake);
  bool waited = true;
  std::thread filler([&] { waited = handoff.wait_for(Turn::kFill); });
  handoff.stop();
  filler.join();
  EXPECT_FALSE(waited);
  EXPECT_FALSE(handoff.wait_for(Turn::kFill));
  EXPECT_FALSE(handoff.wait_for(Turn::kTake)) << "no turn counts once stopped";
  EXPECT_EQ(handoff.turn(), Turn::kTake);
  handoff.reset(Turn::kFill);
  EXPECT_TRUE(handoff.wait_for(Turn::kFill));
}

}  // namespace

}  // namespace zemra
