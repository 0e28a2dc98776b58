#include <cstdint>
#include <limits>

#include "platform/process_limits.h"

namespace zemra {

// Windows sets no small limit on a process's handles.
uint64_t descriptors_free() {
  return std::numeric_limits<uint64_t>::max();
}

}  // namespace zemra
