#include "pass/distinct_scan.h"

#include <algorithm>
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

// The line ends of a stretch of input are found first, as a list of offsets, and its
// lines are then taken from the list. A loop that took the line ends of each 64 bytes as
// it found them would branch on how many there are, which for lines of a log's sizes (0,
// 1 or 2 in each 64 bytes, in no pattern) it mispredicts about once a line; here the only
// branch per line is whether it has the size of the line before, which is rare.
constexpr size_t STRETCH_SIZE = 4096;
// Line ends of one 64 bytes written to the list without a branch on their count; a loop
// writes the others.
constexpr size_t FIXED_ENDS = 2;

// Adds the line ends that `mask` marks in the 64 bytes at `offset` to `ends`, which has
// `count` of them, as the offsets just past them, and returns the new count. FIRST is the
// place of the lowest bit of a mask, any value below 64 for none; POPCOUNT tells whether
// the processor counts the bits of a mask in one instruction, or they are counted as
// they are taken.
template <unsigned (*FIRST)(uint64_t), bool POPCOUNT>
__attribute__((always_inline)) inline size_t add_ends(uint32_t* ends, size_t count, uint64_t mask,
                                                      uint32_t offset) {
  uint32_t* slot = ends + count;
  if constexpr (POPCOUNT) count += static_cast<size_t>(std::popcount(mask));
  const uint32_t past = offset + 1;
  // Slots written for no mark lie past the count and are written again or never read.
  for (size_t i = 0; i < FIXED_ENDS; ++i) {
    slot[i] = past + FIRST(mask);
    if constexpr (!POPCOUNT) count += mask != 0;
    mask &= mask - 1;
  }
  for (slot += FIXED_ENDS; mask != 0; ++slot) {
    *slot = past + lowest_mark(mask);
    if constexpr (!POPCOUNT) ++count;
    mask &= mask - 1;
  }
  return count;
}

// Writes at `ends` the offsets just past the line ends among the `span` bytes at
// `stretch`, and returns how many there are; stops soon after it has `most`.
template <uint64_t (*MASK)(const char*), unsigned (*FIRST)(uint64_t), bool POPCOUNT>
__attribute__((always_inline)) inline size_t find_ends(const char* stretch, size_t span,
                                                       uint64_t most, uint32_t* ends) {
  size_t count = 0;
  uint32_t offset = 0;
  for (; offset + 128 <= span && count < most; offset += 128) {
    count = add_ends<FIRST, POPCOUNT>(ends, count, MASK(stretch + offset), offset);
    count = add_ends<FIRST, POPCOUNT>(ends, count, MASK(stretch + offset + 64), offset + 64);
  }
  if (offset + 64 <= span && count < most) {
    count = add_ends<FIRST, POPCOUNT>(ends, count, MASK(stretch + offset), offset);
    offset += 64;
  }
  if (offset < span && count < most) {
    count = add_ends<FIRST, POPCOUNT>(
        ends, count, ByteText::line_end_mask_short(stretch + offset, span - offset), offset);
  }
  return count;
}

// Lines of other sizes differ, so a line is compared only with a line of its own size;
// the LFs of each 64 bytes are found by MASK.
template <uint64_t (*MASK)(const char*), unsigned (*FIRST)(uint64_t), bool POPCOUNT>
__attribute__((always_inline)) inline DistinctRun scan_distinct_body(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  const char* pos = from;
  const char* before = last->data;
  size_t before_size = last->size;
  uint64_t left = max_lines;
  bool duplicate = false;
  uint32_t ends[STRETCH_SIZE + FIXED_ENDS];
  for (const char* stretch = from; left != 0 && stretch < end && !duplicate;
       stretch += STRETCH_SIZE) {
    const size_t span = std::min(static_cast<size_t>(end - stretch), STRETCH_SIZE);
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(find_ends<MASK, FIRST, POPCOUNT>(stretch, span, left, ends), left));
    size_t taken = 0;
    while (taken < take) {
      // To the next line of the size of the one before it.
      for (; taken < take; ++taken) {
        const char* next = stretch + ends[taken];
        const size_t size = static_cast<size_t>(next - pos);
        if (size == before_size) break;
        before = pos;
        before_size = size;
        pos = next;
      }
      if (taken == take) break;
      if (before_size <= 16 ? same_bytes(pos, before, before_size)
                            : same_long(pos, before, before_size)) {
        duplicate = true;
        break;
      }
      before = pos;
      pos = stretch + ends[taken++];
    }
    left -= taken;
  }
  if (pos != from) last->set(std::string_view(before, before_size));
  return DistinctRun{pos, max_lines - left, duplicate};
}

// The place of the lowest bit of a mask, any value below 64 for none: the top bit set
// keeps the count defined without a branch.
unsigned lowest_or_top(uint64_t mask) {
  return lowest_mark(mask | uint64_t{1} << 63);
}

uint64_t line_end_mask(const char* word) {
  return ByteText::line_end_mask_64(word);
}

__attribute__((flatten, noinline)) DistinctRun scan_distinct_default(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  return scan_distinct_body<line_end_mask, lowest_or_top, false>(from, end, max_lines, last);
}

#ifdef ZEMRA_DISTINCT_V3
ZEMRA_X86_64_V3_TARGET uint64_t line_end_mask_avx2(const char* word) {
  return ByteText::line_end_mask_64_avx2(word);
}

// The instruction gives 64 for no bit.
ZEMRA_X86_64_V3_TARGET unsigned lowest_or_64(uint64_t mask) {
  return static_cast<unsigned>(_tzcnt_u64(mask));
}

ZEMRA_X86_64_V3_TARGET __attribute__((flatten, noinline)) DistinctRun scan_distinct_v3(
    const char* from, const char* end, uint64_t max_lines, ScanLast* last) {
  return scan_distinct_body<line_end_mask_avx2, lowest_or_64, true>(from, end, max_lines, last);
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
