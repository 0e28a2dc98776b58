#include "pass/line_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pass/kept_listed.h"
#include "pass/kept_pack.h"
#include "pass/line_heads.h"
#include "pass/line_rule.h"
#include "pass/newline_scan.h"
#include "pass/scan_state.h"
#include "pass/x86_level.h"
#include "platform/test_seams.h"

// Runs of short lines are taken 64 bytes at a time with the bit instructions of x86-64-v3
// (take_short_lines), where the processor has them.
#ifdef ZEMRA_NEWLINE_AVX2
#define ZEMRA_SHORT_WORDS 1
#endif

// A second build of the loop for processors with POPCNT, BMI and AVX2 (x86-64-v3), taken
// when the processor has them: counting the lines of a word and taking its marks one by
// one are single instructions there. Where the C library cannot tell, the one build
// serves every processor.
#if defined(ZEMRA_SHORT_WORDS) && defined(__linux__)
#define ZEMRA_SCAN_V3 1
#endif

namespace zemra {

namespace {

// How often the 64-byte loop looks at the lines it took for whether to list the line
// ends instead: after the first kilobyte of a call, then every 8 KiB, and 64 KiB after
// the listed loop stopped at lines it takes worse.
constexpr size_t FIRST_LISTING_CHOICE = 1024;
constexpr size_t LISTING_CHOICE = 8192;
constexpr size_t LISTING_PAUSE = 8 * LISTING_CHOICE;
// For a call whose first kilobyte holds short lines: it is taken 64 bytes at a time to
// its end.
constexpr size_t NO_CHOICE = SIZE_MAX;

// Whether the first kilobyte from `from` on holds lines long enough to be listed.
inline bool starts_long(const char* from, const char* end) {
  if (static_cast<size_t>(end - from) <= FIRST_LISTING_CHOICE) return false;
  uint64_t lines = 0;
  for (size_t at = 0; at < FIRST_LISTING_CHOICE; at += 64)
    lines += static_cast<uint64_t>(std::popcount(ByteText::line_end_mask_64(from + at)));
  return lines_want_listing(lines, FIRST_LISTING_CHOICE);
}

// Takes the lines that end at the LFs `mask` marks in the 64 bytes at `word`. A line of
// up to 16 bytes equals the line before it exactly when its bytes equal the first ones
// of that line: the only LF of either ends it, so lines of two sizes differ where the
// shorter one's LF is. STORE_SHORT copies each such line as one 16-byte piece whether it
// is kept or not, moving the output position past it only when it is kept, and a longer
// kept line at once: no branch per line to mispredict among frequent duplicates, and no
// run to keep. Otherwise kept lines stay in the run, copied in one piece when a duplicate
// ends it.
template <bool STORE_SHORT>
inline void scan_word(const char* word, uint64_t mask, ScanState* state) {
  ScanState s = *state;
  if (STORE_SHORT) {
    copy_run(&s.at, s.run, s.pos);
    s.run = s.pos;
  }
  s.left -= static_cast<uint64_t>(std::popcount(mask));
  while (mask != 0) {
    const char* next = word + static_cast<unsigned>(std::countr_zero(mask)) + 1;
    mask &= mask - 1;
    size_t size = static_cast<size_t>(next - s.pos);
    Head head = load_head(s.pos);
    bool duplicate;
    if (size <= 16) {
      duplicate = same_head(head, s.before, size);
      if (STORE_SHORT) {
        store_head(s.at, head);
        s.at += duplicate ? 0 : size;
      }
    } else {
      duplicate = size == s.last_size && same_long(s.pos, s.pos - size, size);
      if (STORE_SHORT && !duplicate) copy_run(&s.at, s.pos, next);
    }
    if (!STORE_SHORT && duplicate) {
      copy_run(&s.at, s.run, s.pos);
      s.run = next;
    }
    s.before = head;
    s.last_size = size;
    s.duplicates += duplicate;
    s.pos = next;
  }
  if (STORE_SHORT) s.run = s.pos;
  *state = s;
}

// Bit i is set when a[i] equals b[i], for the 64 bytes at each.
inline uint64_t equal_mask_64(const char* a, const char* b) {
#ifdef ZEMRA_NEWLINE_SSE2
  auto bits = [&](int offset) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + offset));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offset));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))));
  };
  return bits(0) | bits(16) << 16 | bits(32) << 32 | bits(48) << 48;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(a[i] == b[i]) << i;
  return mask;
#endif
}

// Takes at once the lines that end at the LFs `mask` marks in the 64 bytes at `word`
// when they are all of the size of the line before them and none equals it, as in runs
// of numbered lines: then they all stay in the run, and only the state moves on. Each
// byte is compared with the one a line's size before it: a line is a duplicate exactly
// when all of its bytes are equal, and adding each line's first bit to the mask of equal
// bytes carries past its LF only then (a carry coming from a duplicate may run past
// another LF too, which only sends the word to the line by line way). False, with
// nothing done, when the word may hold a duplicate or lines of other sizes.
inline bool skip_distinct_lines(const char* word, uint64_t mask, ScanState* state) {
  const size_t size = state->last_size;
  if (mask == 0 || size >= 64) return false;
  // The first line began at state->pos, in this word or before it.
  if (word + std::countr_zero(mask) + 1 - state->pos != static_cast<ptrdiff_t>(size)) return false;
  const int last = 63 - std::countl_zero(mask);
  const uint64_t later = mask & (mask - 1);
  const uint64_t earlier = mask & ~(uint64_t{1} << last);
  if ((later >> size) != earlier) return false;
  // The line before each lies just before it, within the bytes scanned.
  const uint64_t same = equal_mask_64(word, word - size);
  const uint64_t starts = (mask << 1) | 1;
  const uint64_t sum = same + starts;
  const uint64_t carried_out = sum < same;
  const uint64_t carry_in = sum ^ same ^ starts;
  if ((((carry_in >> 1) | carried_out << 63) & mask) != 0) return false;
  state->pos = word + last + 1;
  state->before = load_head(state->pos - size);
  state->left -= static_cast<uint64_t>(std::popcount(mask));
  return true;
}

// The marks of `mask` after its first `count`.
inline uint64_t marks_after(uint64_t mask, uint64_t count) {
  for (; count != 0 && mask != 0; --count) mask &= mask - 1;
  return mask;
}

#ifdef ZEMRA_SHORT_WORDS
// Whether the processor can take words of short lines at once (take_short_lines).
bool has_short_words() {
  return has_x86_64_v3();
}

// equal_mask_64 in two 32-byte compares, for the windows of short lines.
ZEMRA_X86_64_V3_TARGET inline uint64_t equal_mask_64_avx2(const char* a, const char* b) {
  const __m256i a_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i a_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
  const __m256i b_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i b_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  const uint32_t low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a_low, b_low)));
  const uint32_t high =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a_high, b_high)));
  return low | uint64_t{high} << 32;
}

// Takes the lines that end in the 64 bytes at `window`, the first of them starting
// there, when there are at least 8 and each is of at most 16 bytes: false, with nothing
// done, otherwise. A line ending at e is of size d when the LF before it is at e - d (the
// one before the window at -1), and a duplicate when so is the line before it and each of
// its bytes equals the one d bytes before: one compare of the window with itself d bytes
// earlier for each size that follows its own. The bytes of duplicates run from the LF
// before each (excluded) to its own, and the kept ones are packed by shuffles. Reads 16
// bytes before the window, which must be bytes of the scan.
//
// `*compared` marks the sizes compared in an earlier window of the run (bit d for size
// d), compared here whether or not any line of theirs follows its own: whether one does
// changes from window to window, a branch often mispredicted, while a compare costs a
// few instructions. The sizes compared here are added.
ZEMRA_X86_64_V3_TARGET inline bool take_short_window(const char* window, ScanState* s,
                                                     uint32_t* compared) {
  uint64_t lfs = ByteText::line_end_mask_64_avx2(window);
  if (s->left < 64) lfs &= ~marks_after(lfs, s->left);
  if (std::popcount(lfs) < 8) return false;
  const size_t first_size = s->last_size;
  uint64_t sized = 0, duplicates = 0, starts = 0;
  uint64_t no_lf = ~uint64_t{0};  // no LF in the d - 1 bytes before
  const uint32_t compared_before = *compared;
  uint32_t compared_now = 0;
#pragma GCC unroll 16
  for (int d = 1; d <= 16; ++d) {
    const uint64_t lf_before = lfs << d | uint64_t{1} << (d - 1);
    const uint64_t of_size = lfs & lf_before & no_lf;
    no_lf &= ~lf_before;
    sized |= of_size;
    const uint64_t after_same =
        of_size & (of_size << d | uint64_t{first_size == static_cast<size_t>(d)} << (d - 1));
    compared_now |= uint32_t{after_same != 0} << d;
    if ((compared_before >> d & 1) != 0 || after_same != 0) {
      uint64_t equal = equal_mask_64_avx2(window, window - d);
      // Bit e: the d bytes up to e are equal to those d before them.
      for (int covered = 1; covered < d; covered *= 2) {
        equal &= equal << std::min(covered, d - covered);
      }
      const uint64_t same = after_same & equal;
      duplicates |= same;
      starts |= same >> (d - 1);
    }
    if (sized == lfs) break;
  }
  if (sized != lfs) return false;
  *compared = compared_before | compared_now;
  // The bytes of a duplicate from its first to its LF, as a number, are the bit after its
  // LF less its first; the duplicates never overlap, so theirs are the sum of the ones
  // (a bit after an LF at 63 is 2^64, which the wrap of the sum takes as well).
  const uint64_t dropped = (duplicates << 1) - starts;
  const int last_lf = 63 - std::countl_zero(lfs);
  const uint64_t kept = (~uint64_t{0} >> (63 - last_lf)) & ~dropped;
  char* const at = pack_kept(window, kept, s->at);
  const uint64_t lines = static_cast<uint64_t>(std::popcount(lfs));
  const uint64_t earlier = lfs & ~(uint64_t{1} << last_lf);
  s->at = at;
  s->left -= lines;
  s->duplicates += static_cast<uint64_t>(std::popcount(duplicates));
  s->pos = window + last_lf + 1;
  const char* line = earlier != 0 ? window + (63 - std::countl_zero(earlier)) + 1 : window;
  s->last_size = static_cast<size_t>(s->pos - line);
  s->before = load_head(line);
  s->run = s->pos;
  return true;
}

// What take_short_lines did: `state` afterwards, when `taken`.
struct ShortLines {
  ScanState state;
  bool taken = false;  // a window was taken
  bool quiet = false;  // the last one held no duplicate
};

// Takes windows of short lines from s.pos on while they come, up to `end`. The state
// goes by value, so that the caller's stays in registers.
ZEMRA_X86_64_V3_TARGET ShortLines take_short_lines(const char* end, ScanState s) {
  ShortLines result{s};
  uint32_t compared = 0;
  while (s.left != 0 && end - s.pos >= 64) {
    const uint64_t duplicates = s.duplicates;
    if (!take_short_window(s.pos, &s, &compared)) break;
    result.quiet = s.duplicates == duplicates;
    result.taken = true;
  }
  result.state = s;
  return result;
}
#endif

// The state of the loop once it has taken the first line of [from, end), which is compared
// with `last`, which may lie elsewhere; every later one is compared with the line that ends
// where it starts. False when no line ends there, or none may be scanned.
inline bool start_scan(const char* from, const char* end, uint64_t max_lines, const ScanLast& last,
                       char* out, ScanState* s) {
  ByteText::Finder finder;
  finder.reset(from, end);
  const char* newline = max_lines != 0 ? finder.next() : nullptr;
  if (newline == nullptr) return false;
  size_t first_size = static_cast<size_t>(newline + 1 - from);
  bool first_duplicate = first_size == last.size && std::memcmp(from, last.data, first_size) == 0;
  *s = ScanState{newline + 1,
                 first_duplicate ? newline + 1 : from,
                 out,
                 first_size,
                 load_head(from),
                 max_lines - 1,
                 first_duplicate};
  return true;
}

// What scan_kept_body did, and whether it stopped at long lines.
struct KeptWords {
  ScanResult scan;
  bool to_list = false;  // it stopped at `scan.next`, where the lines are long
  uint64_t lines = 0;    // the lines of the `bytes` before there that it chose by
  size_t bytes = 0;
};

// The LFs are found 64 bytes at a time and the lines that end there taken at once; the 64
// bytes after ones that held no duplicate take their short lines into runs, the others
// store them one by one, or where they are many and short, take them by the 64 bytes from
// the first one on (take_short_lines, inlined by flatten into the x86-64-v3 build). It
// stops where lines are long enough to be listed, looking first after `first_choice`
// bytes and then at each LISTING_CHOICE bytes; without CHOOSE, never. The baseline build
// takes a call that starts with short lines without the check of every 64 bytes, which
// cost it 2% over lines of 1-3 bytes; in the x86-64-v3 build the check cost nothing, and
// a second build of the loop there made `seq`'s lines 6% slower.
template <bool CHOOSE>
__attribute__((always_inline)) inline KeptWords scan_kept_body(const char* from, const char* end,
                                                               uint64_t max_lines, ScanLast* last,
                                                               char* out, size_t first_choice) {
  ScanState s;
  KeptWords kept;
  if (!start_scan(from, end, max_lines, *last, out, &s)) {
    kept.scan = ScanResult{from, 0, 0, 0};
    return kept;
  }
  bool quiet = false;       // the last 64 bytes held no duplicate
  bool took_short = false;  // a word of short lines was taken at once
#ifdef ZEMRA_SHORT_WORDS
  // Where runs of short lines may be taken from: 16 bytes into the scan, since their
  // compares read as far back; nowhere without the instructions.
  const char* const short_from = has_short_words() ? from + 16 : end;
#endif
  // The lines counted since `counted_from`, for the choice at `next_choice`.
  const char* counted_from = s.pos;
  uint64_t left_then = s.left;
  const char* next_choice =
      static_cast<size_t>(end - s.pos) > first_choice ? s.pos + first_choice : end;
  for (const char* word = s.pos; s.left != 0 && word < end; word += 64) {
    if (CHOOSE && word >= next_choice) {
      const uint64_t lines = left_then - s.left;
      const size_t bytes = static_cast<size_t>(word - counted_from);
      if (lines_want_listing(lines, bytes)) {
        kept = KeptWords{ScanResult{}, true, lines, bytes};
        break;
      }
      counted_from = word;
      left_then = s.left;
      next_choice = static_cast<size_t>(end - word) > LISTING_CHOICE ? word + LISTING_CHOICE : end;
    }
    size_t rest = static_cast<size_t>(end - word);
    uint64_t mask =
        rest >= 64 ? ByteText::line_end_mask_64(word) : ByteText::line_end_mask_short(word, rest);
    if (mask == 0) {
      // Within a long line: no line ends here, and none is a duplicate.
      quiet = true;
      continue;
    }
    if (s.left < 64) mask &= ~marks_after(mask, s.left);
    const uint64_t duplicates = s.duplicates;
    if (quiet) {
      if (rest >= 64 && skip_distinct_lines(word, mask, &s)) continue;
      scan_word<false>(word, mask, &s);
    } else {
#ifdef ZEMRA_SHORT_WORDS
      // Runs of many short lines, from the first line not taken on, at once.
      if (std::popcount(mask) >= 8 && s.pos >= short_from) {
        copy_run(&s.at, s.run, s.pos);
        s.run = s.pos;
        ShortLines taken = take_short_lines(end, s);
        if (taken.taken) {
          took_short = true;
          s = taken.state;
          quiet = taken.quiet;
          word = s.pos - 64;
          continue;
        }
      }
#endif
      scan_word<true>(word, mask, &s);
    }
    quiet = s.duplicates == duplicates;
  }
  copy_run(&s.at, s.run, s.pos);
  if (took_short) count_fast_path(FastPath::kShortLines, true);
  last->data = s.pos - s.last_size;
  last->size = s.last_size;
  kept.scan = ScanResult{s.pos, static_cast<size_t>(s.at - out), max_lines - s.left, s.duplicates};
  return kept;
}

// Each build out of line, so that the loop's few values get registers of their own
// whatever the caller keeps live.
__attribute__((flatten, noinline)) KeptWords scan_kept_default(const char* from, const char* end,
                                                               uint64_t max_lines, ScanLast* last,
                                                               char* out, size_t first_choice) {
  return first_choice == NO_CHOICE
             ? scan_kept_body<false>(from, end, max_lines, last, out, first_choice)
             : scan_kept_body<true>(from, end, max_lines, last, out, first_choice);
}

#ifdef ZEMRA_SCAN_V3
ZEMRA_X86_64_V3_TARGET __attribute__((flatten, noinline)) KeptWords scan_kept_v3(
    const char* from, const char* end, uint64_t max_lines, ScanLast* last, char* out,
    size_t first_choice) {
  return scan_kept_body<true>(from, end, max_lines, last, out, first_choice);
}
#endif

KeptWords scan_kept_words(const char* from, const char* end, uint64_t max_lines, ScanLast* last,
                          char* out, size_t first_choice) {
#ifdef ZEMRA_SCAN_V3
  if (has_x86_64_v3()) return scan_kept_v3(from, end, max_lines, last, out, first_choice);
#endif
  return scan_kept_default(from, end, max_lines, last, out, first_choice);
}

// Takes the lines from `from` on by their listed ends, where `*last` is the line just
// before `from`, and sets `*stop` to where the 64-byte loop is to go on looking.
ScanResult scan_listed(const char* from, const char* end, uint64_t max_lines, ScanLast* last,
                       char* out, const KeptWords& before, const char** stop) {
  const ScanState start{from, from, out, last->size, Head{}, max_lines, 0};
  ScanState s = take_listed_lines(from, end, before.lines, before.bytes, start, stop);
  copy_run(&s.at, s.run, s.pos);
  last->data = s.pos - s.last_size;
  last->size = s.last_size;
  return ScanResult{s.pos, static_cast<size_t>(s.at - out), max_lines - s.left, s.duplicates};
}

void add_scan(ScanResult* all, const ScanResult& more) {
  all->next = more.next;
  all->written += more.written;
  all->lines += more.lines;
  all->duplicates += more.duplicates;
}

}  // namespace

// The 64-byte loop and the listed one in turn, each going on where the other stopped as
// a second call would.
ScanResult scan_kept_lines(const char* from, const char* end, uint64_t max_lines, ScanLast* last,
                           char* out) {
  KeptWords words = scan_kept_words(from, end, max_lines, last, out,
                                    starts_long(from, end) ? FIRST_LISTING_CHOICE : NO_CHOICE);
  if (!words.to_list) return words.scan;
  ScanResult all = words.scan;
  for (;;) {
    const char* stop = end;
    add_scan(&all, scan_listed(all.next, end, max_lines - all.lines, last, out + all.written, words,
                               &stop));
    if (stop == end || all.lines == max_lines) break;
    // It stopped at lines the 64 bytes take better, which go on for a while.
    words = scan_kept_words(all.next, end, max_lines - all.lines, last, out + all.written,
                            LISTING_PAUSE);
    if (words.scan.lines == 0) break;
    add_scan(&all, words.scan);
    if (!words.to_list) break;
  }
  count_fast_path(FastPath::kListedLines, true);
  return all;
}

}  // namespace zemra
