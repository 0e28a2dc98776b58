#include "pass/kept_listed.h"

#include <algorithm>
#include <bit>

#include "pass/line_ends.h"
#include "pass/x86_level.h"

#if defined(ZEMRA_NEWLINE_AVX2) && defined(__linux__)
#define ZEMRA_LISTED_V3 1
#endif

namespace zemra {

namespace {

// What the lines of one stretch were, for the choice of the way for the next.
struct StretchLines {
  size_t lines = 0;
  size_t same_sizes = 0;  // of the size of the line before
};

// Takes the line [line, next), which may begin before the stretch.
inline void take_one(const char* line, const char* next, ScanState* s, StretchLines* seen) {
  const size_t size = static_cast<size_t>(next - line);
  if (size == s->last_size) {
    ++seen->same_sizes;
    if (same_bytes(line, line - size, size)) {
      copy_run(&s->at, s->run, line);
      s->run = next;
      ++s->duplicates;
    }
  }
  s->last_size = size;
}

// Takes the first `take` lines of the stretch whose line ends are `ends`. The first two
// are taken by their bounds, since they may begin before the stretch; the others by
// their ends alone, 8 at a time, and only those of the size of the one before compared.
template <class KIT>
__attribute__((always_inline)) inline void take_ends(const char* stretch, const uint32_t* ends,
                                                     size_t take, ScanState* s,
                                                     StretchLines* seen) {
  seen->lines = take;
  if (take == 0) return;
  const char* pos = s->pos;
  for (size_t i = 0; i < take && i < 2; ++i) {
    take_one(pos, stretch + ends[i], s, seen);
    pos = stretch + ends[i];
  }
  // Line k, from the third on, has the size of the one before it.
  auto compare = [&](size_t k) {
    ++seen->same_sizes;
    const char* line = stretch + ends[k - 1];
    if (same_bytes(line, stretch + ends[k - 2], ends[k] - ends[k - 1])) {
      copy_run(&s->at, s->run, line);
      s->run = stretch + ends[k];
      ++s->duplicates;
    }
  };
  size_t i = 2;
  for (; i + 8 <= take; i += 8) {
    for (unsigned same = KIT::same_sizes_8(ends + i); same != 0; same &= same - 1)
      compare(i + static_cast<unsigned>(std::countr_zero(same)));
  }
  for (; i < take; ++i) {
    if (ends[i] - ends[i - 1] == ends[i - 1] - ends[i - 2]) compare(i);
  }
  s->pos = stretch + ends[take - 1];
  if (take >= 2) s->last_size = ends[take - 1] - ends[take - 2];
  s->left -= take;
}

template <class KIT>
__attribute__((always_inline)) inline ScanState take_listed_body(const char* stretch,
                                                                 const char* end,
                                                                 uint64_t lines_before,
                                                                 size_t bytes_before, ScanState s,
                                                                 const char** stop) {
  uint32_t ends[LISTED_ENDS_ROOM];
  size_t fixed = fixed_ends_for(static_cast<size_t>(lines_before * STRETCH_SIZE / bytes_before));
  while (s.left != 0 && stretch < end) {
    const size_t span = std::min(static_cast<size_t>(end - stretch), STRETCH_SIZE);
    StretchLines seen;
    const uint64_t duplicates = s.duplicates;
    take_ends<KIT>(stretch, ends, list_ends<KIT>(fixed, stretch, span, s.left, ends), &s, &seen);
    stretch += span;
    const size_t distinct_same = seen.same_sizes - static_cast<size_t>(s.duplicates - duplicates);
    if (!lines_want_listing(seen.lines, span) || distinct_same * 4 > seen.lines) break;
    fixed = fixed_ends_for(seen.lines);
  }
  *stop = stretch;
  return s;
}

__attribute__((noinline, flatten)) ScanState take_listed_default(const char* stretch,
                                                                 const char* end,
                                                                 uint64_t lines_before,
                                                                 size_t bytes_before, ScanState s,
                                                                 const char** stop) {
  return take_listed_body<DefaultEnds>(stretch, end, lines_before, bytes_before, s, stop);
}

#ifdef ZEMRA_LISTED_V3
ZEMRA_X86_64_V3_TARGET __attribute__((noinline, flatten)) ScanState take_listed_v3(
    const char* stretch, const char* end, uint64_t lines_before, size_t bytes_before, ScanState s,
    const char** stop) {
  return take_listed_body<V3Ends>(stretch, end, lines_before, bytes_before, s, stop);
}
#endif

}  // namespace

ScanState take_listed_lines(const char* stretch, const char* end, uint64_t lines_before,
                            size_t bytes_before, ScanState s, const char** stop) {
#ifdef ZEMRA_LISTED_V3
  if (has_x86_64_v3()) return take_listed_v3(stretch, end, lines_before, bytes_before, s, stop);
#endif
  return take_listed_default(stretch, end, lines_before, bytes_before, s, stop);
}

}  // namespace zemra
