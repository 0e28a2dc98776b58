// The first 16 bytes of a line in one register, and the compare of longer lines by
// overlapping 16-byte pieces: the loads the fast line loops are built on.

#ifndef ZEMRA_PASS_LINE_HEADS_H_
#define ZEMRA_PASS_LINE_HEADS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pass/newline_scan.h"

namespace zemra {

// The 16 bytes at a line's start: copied to the output and compared with the line
// before it from one load.
#ifdef ZEMRA_NEWLINE_SSE2
using Head = __m128i;

inline Head load_head(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store_head(char* p, Head head) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), head);
}

// Whether the first `size` bytes (1 to 16) of `head` and `other` are equal. The bytes
// after them are masked off: near the end of a buffer they may be slack never written.
inline bool same_head(Head head, Head other, size_t size) {
  uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, other)));
  return (~equal & ((uint32_t{1} << size) - 1)) == 0;
}
#else
struct Head {
  char bytes[16];
};

inline Head load_head(const char* p) {
  Head head;
  std::memcpy(head.bytes, p, 16);
  return head;
}

inline void store_head(char* p, const Head& head) {
  std::memcpy(p, head.bytes, 16);
}

inline bool same_head(const Head& head, const Head& other, size_t size) {
  return std::memcmp(head.bytes, other.bytes, size) == 0;
}
#endif

// Whether the `size` bytes (more than 16) at a and at b are the same: up to 64 bytes by
// one test, the last piece overlapping the ones before, so that a line of a log's length
// takes one or two branches rather than one per 16 bytes.
#ifdef ZEMRA_NEWLINE_SSE2
inline __m128i equal_16(const char* a, const char* b) {
  return _mm_cmpeq_epi8(load_head(a), load_head(b));
}

inline bool all_equal(__m128i equal) {
  return _mm_movemask_epi8(equal) == 0xFFFF;
}

inline __m128i equal_32(const char* a, const char* b) {
  return _mm_and_si128(equal_16(a, b), equal_16(a + 16, b + 16));
}

inline bool same_long(const char* a, const char* b, size_t size) {
  const size_t back = size - 16;
  if (size <= 32) return all_equal(_mm_and_si128(equal_16(a, b), equal_16(a + back, b + back)));
  if (size <= 64) {
    return all_equal(_mm_and_si128(equal_32(a, b), equal_32(a + size - 32, b + size - 32)));
  }
  auto same_64 = [](const char* x, const char* y) {
    return all_equal(_mm_and_si128(equal_32(x, y), equal_32(x + 32, y + 32)));
  };
  for (size_t i = 0; i + 64 < size; i += 64) {
    if (!same_64(a + i, b + i)) return false;
  }
  return same_64(a + size - 64, b + size - 64);
}
#else
inline bool same_long(const char* a, const char* b, size_t size) {
  return std::memcmp(a, b, size) == 0;
}
#endif

// Copies the `size` bytes (at least 16) at `from` to `to`, writing none past them, by
// 16-byte pieces, the last one overlapping the ones before: inline, since a call of the C
// library's memcpy per line costs more than the copy where that library's copy is slow for
// sizes of a log's line (as Windows' msvcrt under Wine is).
inline void copy_long(char* to, const char* from, size_t size) {
#ifdef ZEMRA_NEWLINE_SSE2
  for (size_t i = 0; i + 16 < size; i += 16) store_head(to + i, load_head(from + i));
  store_head(to + size - 16, load_head(from + size - 16));
#else
  std::memcpy(to, from, size);
#endif
}

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_HEADS_H_
