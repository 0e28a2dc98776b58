// The file descriptors the process may still open.

#ifndef ZEMRA_PLATFORM_PROCESS_LIMITS_H_
#define ZEMRA_PLATFORM_PROCESS_LIMITS_H_

#include <cstdint>

namespace zemra {

// The file descriptors this process may still open: its limit less those open now. Very
// large where the system sets no small limit.
uint64_t descriptors_free();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_PROCESS_LIMITS_H_
