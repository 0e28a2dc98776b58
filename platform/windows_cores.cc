#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/cores.h"

namespace zemra {

unsigned allowed_cores() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  unsigned cores = 0;
  // The masks are 0 when the process's threads span several processor groups; the
  // machine's count stands in then.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    cores = unsigned(std::popcount(process_mask));
  }
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::max(cores, 1u);
}

}  // namespace zemra
