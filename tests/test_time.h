// Bounds for tests that wait, scaled for slowed builds.

#ifndef ZEMRA_TESTS_TEST_TIME_H_
#define ZEMRA_TESTS_TEST_TIME_H_

// Bounds for tests that wait. A test waits for an event, never for a time; the bound only
// turns a fault that would hang into a failure, so it lies far above any run. Where a test
// must see that something does not hang, its bound grows by ZEMRA_TEST_TIME_SCALE, which
// the valgrind, sanitizer and Wine runs set to how many times slower they run.

#include <cstdlib>

namespace zemra {

// ZEMRA_TEST_TIME_SCALE, a whole number from 1 to 1000; 1 when unset or anything else.
inline unsigned test_time_scale() {
  const char* setting = std::getenv("ZEMRA_TEST_TIME_SCALE");
  if (setting == nullptr || *setting == '\0') return 1;
  char* end = nullptr;
  unsigned long value = std::strtoul(setting, &end, 10);
  if (*end != '\0' || value == 0 || value > 1000) return 1;
  return static_cast<unsigned>(value);
}

// `seconds` as the bound of a release build, grown for a slowed one.
inline unsigned scaled_seconds(unsigned seconds) {
  return seconds * test_time_scale();
}

// The binary under test runs slowed (valgrind, a sanitizer, Wine): the largest cases shrink.
inline bool slowed_binary() {
  return test_time_scale() > 1;
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_TEST_TIME_H_
