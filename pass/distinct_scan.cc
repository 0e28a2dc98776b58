#include "pass/distinct_scan.h"

#include <bit>
#include <cstddef>

#include "pass/line_heads.h"
#include "pass/line_rule.h"
#include "pass/x86_level.h"

// A second build for processors with AVX2 (x86-64-v3), which finds the LFs of 64 bytes in
// two compares rather than four, where the C library tells which processors have it.
#if defined(ZEMRA_NEWLINE_AVX2) && defined(__linux__)
#define ZEMRA_DISTINCT_V3 1
#endif

namespace zemra {

namespace {

// Lines of other sizes differ, so a line is compared only with a line of its own size;
// the LFs of each 64 bytes are found by MASK.
template <uint64_t (*MASK)(const char*)>
__attribute__((always_inline)) inline DistinctRun scan_distinct_body(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  const char* pos = from;
  const char* before = last->data;
  size_t before_size = last->size;
  uint64_t left = max_lines;
  bool duplicate = false;
  for (const char* word = from; left != 0 && word < end && !duplicate; word += 64) {
    size_t rest = static_cast<size_t>(end - word);
    uint64_t mask = rest >= 64 ? MASK(word) : ByteText::line_end_mask_short(word, rest);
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

uint64_t line_end_mask(const char* word) {
  return ByteText::line_end_mask_64(word);
}

__attribute__((flatten, noinline)) DistinctRun scan_distinct_default(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  return scan_distinct_body<line_end_mask>(from, end, max_lines, last);
}

#ifdef ZEMRA_DISTINCT_V3
ZEMRA_X86_64_V3_TARGET uint64_t line_end_mask_avx2(const char* word) {
  return ByteText::line_end_mask_64_avx2(word);
}

ZEMRA_X86_64_V3_TARGET __attribute__((flatten, noinline)) DistinctRun scan_distinct_v3(
    const char* from, const char* end, uint64_t max_lines, ScanLast* last) {
  return scan_distinct_body<line_end_mask_avx2>(from, end, max_lines, last);
}
#endif

}  // namespace

DistinctRun scan_distinct_lines(const char* from, const char* end, uint64_t max_lines,
                                ScanLast* last) {
#ifdef ZEMRA_DISTINCT_V3
  if (has_x86_64_v3()) return scan_distinct_v3(from, end, max_lines, last);
#endif
  return scan_distinct_default(from, end, max_lines, last);
}

}  // namespace zemra
