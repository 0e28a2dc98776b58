// The line ends of a stretch of input written to a list of offsets before its lines are
// taken, for the loops over lines longer than a few bytes. A loop that takes the line
// ends of each 64 bytes as it finds them branches on how many there are, and for lines of
// a log's sizes (0, 1 or 2 in each 64 bytes, in no pattern) mispredicts about once a line.
// Here a fixed number of them for each 64 bytes is written without a branch on their
// count, and the loops then take the lines from the list, 8 at a time by their sizes.
//
// A kit gives the line ends of 64 bytes as a mask (mask), the lowest of them (first),
// whether it counts them at once (POPCOUNT), and which of 8 listed lines have the size
// of the line before them (same_sizes_8): DefaultEnds for any processor, V3Ends for
// those with AVX2 (x86-64-v3), where 64 bytes take two compares rather than four and the
// counting and placing are single instructions.

#ifndef ZEMRA_PASS_LINE_ENDS_H_
#define ZEMRA_PASS_LINE_ENDS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "pass/line_heads.h"
#include "pass/line_rule.h"
#include "pass/newline_scan.h"
#include "pass/x86_level.h"

namespace zemra {

// The input is listed 8 KiB at a time: the list stays in the first level of cache.
constexpr size_t STRETCH_SIZE = 8192;
// The most line ends of one 64 bytes written to the list without a branch.
constexpr size_t MOST_FIXED_ENDS = 8;
// Room for the list of one stretch: every byte an LF, and the fixed slots past the last.
constexpr size_t LISTED_ENDS_ROOM = STRETCH_SIZE + MOST_FIXED_ENDS;

// About as many line ends for each 64 bytes written without a branch as a stretch that
// held `lines` had on average, and some more (1, 2, 4 or 8).
inline size_t fixed_ends_for(size_t lines) {
  constexpr size_t WORDS = STRETCH_SIZE / 64;
  if (lines < WORDS * 3 / 4) return 1;
  if (lines < WORDS * 3 / 2) return 2;
  if (lines < WORDS * 3) return 4;
  return MOST_FIXED_ENDS;
}

// Adds the line ends that `mask` marks in the 64 bytes at `offset` to `ends`, which has
// `count` of them, as the offsets just past them, and returns the new count.
template <class KIT, size_t FIXED>
__attribute__((always_inline)) inline size_t add_ends(uint32_t* ends, size_t count, uint64_t mask,
                                                      uint32_t offset) {
  uint32_t* slot = ends + count;
  if constexpr (KIT::POPCOUNT) count += static_cast<size_t>(std::popcount(mask));
  const uint32_t past = offset + 1;
  // Slots written for no mark lie past the count and are written again or never read.
  for (size_t i = 0; i < FIXED; ++i) {
    slot[i] = past + KIT::first(mask);
    if constexpr (!KIT::POPCOUNT) count += mask != 0;
    mask &= mask - 1;
  }
  for (slot += FIXED; mask != 0; ++slot) {
    *slot = past + lowest_mark(mask);
    if constexpr (!KIT::POPCOUNT) ++count;
    mask &= mask - 1;
  }
  return count;
}

// Writes at `ends` the offsets just past the line ends among the `span` bytes (at most
// STRETCH_SIZE) at `stretch`, FIXED of them for each 64 bytes without a branch, and
// returns how many there are; stops soon after it has `most`.
template <class KIT, size_t FIXED>
__attribute__((always_inline)) inline size_t find_ends(const char* stretch, size_t span,
                                                       uint64_t most, uint32_t* ends) {
  size_t count = 0;
  uint32_t offset = 0;
  // No more line ends than bytes: with room for all, 256 bytes a step without a check.
  if (most >= span) {
    for (; offset + 256 <= span; offset += 256) {
      count = add_ends<KIT, FIXED>(ends, count, KIT::mask(stretch + offset), offset);
      count = add_ends<KIT, FIXED>(ends, count, KIT::mask(stretch + offset + 64), offset + 64);
      count = add_ends<KIT, FIXED>(ends, count, KIT::mask(stretch + offset + 128), offset + 128);
      count = add_ends<KIT, FIXED>(ends, count, KIT::mask(stretch + offset + 192), offset + 192);
    }
  }
  for (; offset + 64 <= span && count < most; offset += 64)
    count = add_ends<KIT, FIXED>(ends, count, KIT::mask(stretch + offset), offset);
  if (offset < span && count < most) {
    count = add_ends<KIT, FIXED>(
        ends, count, ByteText::line_end_mask_short(stretch + offset, span - offset), offset);
  }
  return count;
}

// find_ends with `fixed` (1, 2, 4 or MOST_FIXED_ENDS, as fixed_ends_for gives) line ends
// for each 64 bytes written without a branch, each count a build of its own; returns how
// many of the listed lines to take: at most `most`.
template <class KIT>
__attribute__((always_inline)) inline size_t list_ends(size_t fixed, const char* stretch,
                                                       size_t span, uint64_t most, uint32_t* ends) {
  size_t found;
  switch (fixed) {
    case 1:
      found = find_ends<KIT, 1>(stretch, span, most, ends);
      break;
    case 2:
      found = find_ends<KIT, 2>(stretch, span, most, ends);
      break;
    case 4:
      found = find_ends<KIT, 4>(stretch, span, most, ends);
      break;
    default:
      found = find_ends<KIT, MOST_FIXED_ENDS>(stretch, span, most, ends);
      break;
  }
  return static_cast<size_t>(std::min<uint64_t>(found, most));
}

// The processor's baseline: SSE2 where it has it, counting bits as they are taken.
struct DefaultEnds {
  static constexpr bool POPCOUNT = false;
  static uint64_t mask(const char* word) { return ByteText::line_end_mask_64(word); }
  // The place of the lowest bit, any value below 64 for none: the top bit set keeps the
  // count defined without a branch.
  static unsigned first(uint64_t mask) { return lowest_mark(mask | uint64_t{1} << 63); }

  // Bit j is set where line j of the 8 whose ends are at `ends` has the size of the line
  // before it, for lines whose two lines before end in the same stretch.
#ifdef ZEMRA_NEWLINE_SSE2
  static unsigned same_sizes_8(const uint32_t* ends) {
    auto half = [](const uint32_t* at) {
      auto load = [](const uint32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      };
      const __m128i next = load(at), here = load(at - 1), before = load(at - 2);
      const __m128i change = _mm_sub_epi32(_mm_sub_epi32(next, here), _mm_sub_epi32(here, before));
      return static_cast<unsigned>(
          _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(change, _mm_setzero_si128()))));
    };
    return half(ends) | half(ends + 4) << 4;
  }
#else
  static unsigned same_sizes_8(const uint32_t* ends) {
    unsigned same = 0;
    for (unsigned j = 0; j < 8; ++j)
      same |= unsigned{ends[j] - ends[j - 1] == ends[j - 1] - ends[j - 2]} << j;
    return same;
  }
#endif
};

#ifdef ZEMRA_NEWLINE_AVX2
struct V3Ends {
  static constexpr bool POPCOUNT = true;
  ZEMRA_X86_64_V3_TARGET static uint64_t mask(const char* word) {
    return ByteText::line_end_mask_64_avx2(word);
  }
  // The instruction gives 64 for no bit.
  ZEMRA_X86_64_V3_TARGET static unsigned first(uint64_t mask) {
    return static_cast<unsigned>(_tzcnt_u64(mask));
  }
  ZEMRA_X86_64_V3_TARGET static unsigned same_sizes_8(const uint32_t* ends) {
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends));
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends - 1));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends - 2));
    const __m256i change =
        _mm256_sub_epi32(_mm256_sub_epi32(next, here), _mm256_sub_epi32(here, before));
    return static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(change, _mm256_setzero_si256()))));
  }
};
#endif

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_ENDS_H_
