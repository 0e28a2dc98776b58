#include "pass/line_scan.h"

#include <algorithm>
#include <cstring>

#include "pass/newline_scan.h"

namespace zemra {

namespace {

// Copies the bytes [from, to) to `*at` and moves `*at` past them.
inline void copy_run(char** at, const char* from, const char* to) {
  if (from == to) return;
  std::memcpy(*at, from, static_cast<size_t>(to - from));
  *at += to - from;
}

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

// Whether the first `size` bytes (1 to 16) of `head` equal those at `other`.
inline bool same_head(Head head, const char* other, size_t size) {
  uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, load_head(other))));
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

inline bool same_head(const Head& head, const char* other, size_t size) {
  return std::memcmp(head.bytes, other, size) == 0;
}
#endif

}  // namespace

// Out of line, so that the loop's few values get registers of their own whatever the
// caller keeps live.
ScanResult scan_kept_lines(const char* from, const char* end, uint64_t max_lines, ScanLast* last,
                           char* out) {
  NewlineFinder finder;
  finder.reset(from, end);
  const char* newline = max_lines != 0 ? finder.next() : nullptr;
  if (newline == nullptr) return ScanResult{from, 0, 0, 0};
  // The first line is compared with `*last`, which may lie elsewhere; every later one
  // with the line that ends where it starts.
  size_t last_size = static_cast<size_t>(newline + 1 - from);
  bool first_duplicate = last_size == last->size && std::memcmp(from, last->data, last_size) == 0;
  const char* pos = newline + 1;
  const char* run = first_duplicate ? pos : from;  // kept bytes not yet copied start here
  char* at = out;
  // Lines after the first in the low half, duplicates among them in the high one: one
  // register for both. A call scans less than 4 GiB, so neither half overflows, and more
  // lines than the low half can count are never asked for.
  uint64_t counts = 0;
  const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(max_lines - 1, UINT32_MAX));
  while (static_cast<uint32_t>(counts) != limit) {
    newline = finder.next();
    if (newline == nullptr) break;
    size_t size = static_cast<size_t>(newline + 1 - pos);
    bool duplicate;
    if (size <= 16) {
      copy_run(&at, run, pos);
      Head head = load_head(pos);
      store_head(at, head);
      duplicate = (size == last_size) & same_head(head, pos - last_size, size);
      at += duplicate ? 0 : size;
      run = newline + 1;
    } else {
      duplicate = size == last_size && std::memcmp(pos, pos - last_size, size) == 0;
      if (duplicate) {
        copy_run(&at, run, pos);
        run = newline + 1;
      }
    }
    last_size = size;
    counts += 1 + (uint64_t{duplicate} << 32);
    pos = newline + 1;
  }
  copy_run(&at, run, pos);
  last->data = pos - last_size;
  last->size = last_size;
  return ScanResult{pos, static_cast<size_t>(at - out), 1 + static_cast<uint32_t>(counts),
                    first_duplicate + (counts >> 32)};
}

}  // namespace zemra
