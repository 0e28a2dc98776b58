// The cores the process may use at once.

#ifndef ZEMRA_PLATFORM_CORES_H_
#define ZEMRA_PLATFORM_CORES_H_

namespace zemra {

// The cores this process may run on at once: the CPUs of its affinity mask, no more than
// its control group's CPU quota (rounded up) where one is set; at least 1. Where the mask
// cannot be had, the machine's CPUs stand in for it.
unsigned allowed_cores();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_CORES_H_
