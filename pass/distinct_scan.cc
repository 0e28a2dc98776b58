#include "pass/distinct_scan.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "pass/line_ends.h"

// A second build for processors with AVX2 (x86-64-v3), which finds the LFs of 64 bytes in
// two compares rather than four and counts and places them by single instructions, where
// the C library tells which processors have it.
#if defined(ZEMRA_NEWLINE_AVX2) && defined(__linux__)
#define ZEMRA_DISTINCT_V3 1
#endif

namespace zemra {

namespace {

// The input is taken in stretches, their lines from the list of their line ends
// (pass/line_ends.h), 8 at a time by their sizes alone: the only branch per line is on a
// line of the size of the one before it, which in most text is rare. Where it is not (the
// lines of `seq`), each line is compared anyway, and the plain loop does that with the
// least work.
//
// How the stretch after one that took `lines`, `same_sizes` of them of the size of the
// line before, is taken: by the plain loop (0) when that was a quarter of them, else
// with about as many line ends for each 64 bytes written without a branch as the stretch
// had on average, and some more (1, 2, 4 or 8).
size_t fixed_ends_after(size_t lines, size_t same_sizes) {
  if (same_sizes * 4 > lines) return 0;
  return fixed_ends_for(lines);
}

// Where the lines taken so far end: the next line starts at `pos` and the one before it
// is `before_size` bytes at `before`; and how many had the size of the one before.
struct LinesTaken {
  const char* pos;
  const char* before;
  size_t before_size;
  bool duplicate = false;
  size_t same_sizes = 0;

  // Takes the line that ends just before `next`, unless it equals the one before.
  bool take(const char* next) {
    const size_t size = static_cast<size_t>(next - pos);
    if (size == before_size) {
      ++same_sizes;
      if (same_bytes(pos, before, size)) {
        duplicate = true;
        return false;
      }
    }
    before = pos;
    before_size = size;
    pos = next;
    return true;
  }
};

// Takes the lines of the `span` bytes at `stretch`, at most `most` of them, as it finds
// their ends, and returns how many it took. It counts nothing for a choice of the way,
// so it takes the rest of a call; each kit builds it as a function of its own, whose
// locals stay in registers (inlined in the scan, they did not, and it was a fifth slower).
template <class KIT>
__attribute__((always_inline)) inline size_t take_plain(const char* stretch, size_t span,
                                                        uint64_t most, LinesTaken* at) {
  const char* end = stretch + span;
  const char* pos = at->pos;
  const char* before = at->before;
  size_t before_size = at->before_size;
  uint64_t left = most;
  bool duplicate = false;
  for (const char* word = stretch; left != 0 && word < end && !duplicate; word += 64) {
    const size_t rest = static_cast<size_t>(end - word);
    uint64_t mask = rest >= 64 ? KIT::mask(word) : ByteText::line_end_mask_short(word, rest);
    while (mask != 0) {
      const char* next = word + lowest_mark(mask) + 1;
      mask &= mask - 1;
      const size_t size = static_cast<size_t>(next - pos);
      if (size == before_size && same_bytes(pos, before, size)) {
        duplicate = true;
        break;
      }
      before = pos;
      before_size = size;
      pos = next;
      if (--left == 0) break;
    }
  }
  *at = LinesTaken{pos, before, before_size, duplicate, at->same_sizes};
  return static_cast<size_t>(most - left);
}

// Takes the first `take` lines of a stretch whose line ends are `ends`, up to the first
// duplicate, and returns how many it took. The first two lines are compared with lines
// that may lie before the stretch, the others by their ends alone, 8 at a time.
template <class KIT>
__attribute__((always_inline)) inline size_t take_listed(const char* stretch, const uint32_t* ends,
                                                         size_t take, LinesTaken* at) {
  size_t i = 0;
  for (; i < take && i < 2; ++i) {
    if (!at->take(stretch + ends[i])) return i;
  }
  if (i == take) return i;
  // Whether line k, from the third on, which has the size of the one before it, equals it.
  auto repeats = [&](size_t k) {
    ++at->same_sizes;
    const size_t size = ends[k] - ends[k - 1];
    if (!same_bytes(stretch + ends[k - 1], stretch + ends[k - 2], size)) return false;
    at->pos = stretch + ends[k - 1];
    at->before = stretch + ends[k - 2];
    at->before_size = size;
    at->duplicate = true;
    return true;
  };
  for (; i + 8 <= take; i += 8) {
    for (unsigned same = KIT::same_sizes_8(ends + i); same != 0; same &= same - 1) {
      const size_t k = i + static_cast<unsigned>(std::countr_zero(same));
      if (repeats(k)) return k;
    }
  }
  for (; i < take; ++i) {
    if (ends[i] - ends[i - 1] == ends[i - 1] - ends[i - 2] && repeats(i)) return i;
  }
  at->pos = stretch + ends[take - 1];
  at->before = stretch + ends[take - 2];
  at->before_size = ends[take - 1] - ends[take - 2];
  return take;
}

// The whole scan, with the line ends of 64 bytes, the lowest of them and the sizes of 8
// lines against those before them found by KIT.
template <class KIT>
__attribute__((always_inline)) inline DistinctRun scan_distinct_body(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  LinesTaken at{from, last->data, last->size};
  uint64_t left = max_lines;
  uint32_t ends[LISTED_ENDS_ROOM];
  size_t fixed = 2;  // before anything is known: enough for lines of 32 bytes or more
  for (const char* stretch = from; left != 0 && stretch < end && !at.duplicate;
       stretch += STRETCH_SIZE) {
    if (fixed == 0) {
      left -= KIT::take_plain(stretch, static_cast<size_t>(end - stretch), left, &at);
      break;
    }
    const size_t span = std::min(static_cast<size_t>(end - stretch), STRETCH_SIZE);
    const size_t same_before = at.same_sizes;
    const size_t listed = list_ends<KIT>(fixed, stretch, span, left, ends);
    const size_t taken = take_listed<KIT>(stretch, ends, listed, &at);
    left -= taken;
    fixed = fixed_ends_after(taken, at.same_sizes - same_before);
  }
  if (at.pos != from) last->set(std::string_view(at.before, at.before_size));
  return DistinctRun{at.pos, max_lines - left, at.duplicate};
}

// The processor's baseline, with the plain loop built of its own.
struct DefaultKit : DefaultEnds {
  __attribute__((noinline, flatten)) static size_t take_plain(const char* stretch, size_t span,
                                                              uint64_t most, LinesTaken* at) {
    return zemra::take_plain<DefaultKit>(stretch, span, most, at);
  }
};

__attribute__((flatten, noinline)) DistinctRun scan_distinct_default(const char* from,
                                                                     const char* end,
                                                                     uint64_t max_lines,
                                                                     ScanLast* last) {
  return scan_distinct_body<DefaultKit>(from, end, max_lines, last);
}

#ifdef ZEMRA_DISTINCT_V3
struct V3Kit : V3Ends {
  ZEMRA_X86_64_V3_TARGET __attribute__((noinline, flatten)) static size_t take_plain(
      const char* stretch, size_t span, uint64_t most, LinesTaken* at) {
    return zemra::take_plain<V3Kit>(stretch, span, most, at);
  }
};

ZEMRA_X86_64_V3_TARGET __attribute__((flatten, noinline)) DistinctRun scan_distinct_v3(
    const char* from, const char* end, uint64_t max_lines, ScanLast* last) {
  return scan_distinct_body<V3Kit>(from, end, max_lines, last);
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
