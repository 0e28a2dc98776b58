#include "pass/distinct_scan.h"

#include <bit>
#include <cstddef>

#include "pass/line_heads.h"
#include "pass/line_rule.h"

namespace zemra {

// Lines of other sizes differ, so a line is compared only with a line of its own size;
// the LFs are found 64 bytes at a time.
DistinctRun scan_distinct_lines(const char* from, const char* end, uint64_t max_lines,
                                ScanLast* last) {
  const char* pos = from;
  const char* before = last->data;
  size_t before_size = last->size;
  uint64_t left = max_lines;
  bool duplicate = false;
  for (const char* word = from; left != 0 && word < end && !duplicate; word += 64) {
    size_t rest = static_cast<size_t>(end - word);
    uint64_t mask =
        rest >= 64 ? ByteText::line_end_mask_64(word) : ByteText::line_end_mask_short(word, rest);
    while (mask != 0) {
      const char* next = word + std::countr_zero(mask) + 1;
      mask &= mask - 1;
      size_t size = static_cast<size_t>(next - pos);
      if (size == before_size &&
          (size <= 16 ? same_bytes(pos, before, size) : same_long(pos, before, size))) {
        duplicate = true;
        break;
      }
      before = pos;
      before_size = size;
      pos = next;
      if (--left == 0) break;
    }
  }
  if (pos != from) last->set(std::string_view(before, before_size));
  return DistinctRun{pos, max_lines - left, duplicate};
}

}  // namespace zemra
