// A short wait spent spinning, for a thread that expects its next piece of work within
// about a block's read and would lose more to a wake from sleep.

#ifndef ZEMRA_PASS_SPIN_H_
#define ZEMRA_PASS_SPIN_H_

namespace zemra {

// The spins of such a wait: a pause takes some 10 to 40 ns, so about 100 µs, as long as a
// wake from sleep took two or three times on a loaded machine (40 to 75 µs).
constexpr int SPINS = 4000;

// One spin: tells the processor the thread only waits.
inline void spin_pause() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or SPINS have passed; whether it holds.
template <typename Done>
bool spin_until(Done done) {
  for (int i = 0; i < SPINS; ++i) {
    if (done()) return true;
    spin_pause();
  }
  return done();
}

}  // namespace zemra

#endif  // ZEMRA_PASS_SPIN_H_
