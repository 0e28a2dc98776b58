#ifndef ZEMRA_PASS_LINE_SCAN_H_
#define ZEMRA_PASS_LINE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pass/newline_scan.h"

namespace zemra {

// The line loop for the byte-exact rule (LineEndRule::kBytes), where a line is a
// duplicate exactly when its bytes equal those of the line before it (equality runs
// through a run of equal lines, so the line just before stands for the last one kept).
//
// Most of the time of a pass over short lines goes to the work per line, so the loop
// avoids a call or a hard-to-predict branch per line: a line of up to 16 bytes is copied
// to the output as two 8-byte words whether it is kept or not, and the output position
// then moves past it only when it is kept; its first 16 bytes, masked to its length, stay
// in registers for the next line's compare. Longer lines are gathered into runs, copied
// when a duplicate ends the run.

// Bytes that scan_kept_lines may read past the end of its input and write past the
// bytes it reports written.
constexpr size_t SCAN_SLACK = 16;

// The line before the next one, as the scan compares with it.
struct ScanLast {
  const char* data = nullptr;
  size_t size = SIZE_MAX;  // SIZE_MAX before the first line: no line equals it
  uint64_t low = 0;        // its first 16 bytes as two words, the bytes past its end
  uint64_t high = 0;       // zero, when it is at most 16 bytes long

  // Makes `line` the line compared with; reads only its own bytes.
  void set(std::string_view line) {
    data = line.data();
    size = line.size();
    char head[16] = {};
    if (size <= 16 && size != 0) std::memcpy(head, line.data(), size);
    std::memcpy(&low, head, 8);
    std::memcpy(&high, head + 8, 8);
  }
};

// What one call of scan_kept_lines did.
struct ScanResult {
  const char* next = nullptr;  // the first byte not scanned: where the next line begins
  size_t written = 0;          // bytes written at `out`
  uint64_t lines = 0;          // lines scanned
  uint64_t duplicates = 0;     // lines among them dropped
};

namespace scan_detail {

inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline void store_word(char* p, uint64_t word) {
  std::memcpy(p, &word, sizeof word);
}

// 16 bytes of ones and 16 of zeros: the 16 bytes at LENGTH_MASK + 16 - n keep the first n
// bytes of a 16-byte load, in any byte order.
alignas(32) inline constexpr unsigned char LENGTH_MASK[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Copies the bytes [from, to) to `*at` and moves `*at` past them.
inline void copy_run(char** at, const char* from, const char* to) {
  if (from == to) return;
  std::memcpy(*at, from, static_cast<size_t>(to - from));
  *at += to - from;
}

inline uint64_t mask_word(size_t size, size_t word) {
  return load_word(reinterpret_cast<const char*>(LENGTH_MASK) + 16 - size + 8 * word);
}

}  // namespace scan_detail

// Scans the lines that end with an LF among [from, end), at most `max_lines` of them,
// compares each with the one before it (`*last`, updated as it goes) and writes the
// kept ones at `out`. Stops before the first line that does not end before `end`.
// Needs SCAN_SLACK readable bytes after `end`, and room at `out` for (end - from) +
// SCAN_SLACK bytes. `*last` views bytes of [from, end) afterwards, unless no line was
// scanned.
inline ScanResult scan_kept_lines(const char* from, const char* end, uint64_t max_lines,
                                  ScanLast* last, char* out) {
  using scan_detail::copy_run;
  using scan_detail::load_word;
  using scan_detail::mask_word;
  using scan_detail::store_word;
  const char* pos = from;
  const char* run = from;  // kept lines of more than 16 bytes not yet copied start here
  char* at = out;
  // The line before the current one ends where it starts, except for the first one:
  // memcmp goes to `*last` then.
  const char* first_last = last->data;
  size_t last_size = last->size;
  uint64_t last_low = last->low;
  uint64_t last_high = last->high;
  uint64_t left = max_lines;  // counted down, one register less than counting up
  uint64_t duplicates = 0;
  NewlineFinder finder;
  finder.reset(from, end);
  while (left != 0) {
    const char* newline = finder.next();
    if (newline == nullptr) break;
    size_t size = static_cast<size_t>(newline + 1 - pos);
    bool duplicate;
    if (size <= 16) {
      copy_run(&at, run, pos);
      uint64_t low = load_word(pos);
      uint64_t high = load_word(pos + 8);
      store_word(at, low);
      store_word(at + 8, high);
      low &= mask_word(size, 0);
      high &= mask_word(size, 1);
      duplicate = (size == last_size) & (((low ^ last_low) | (high ^ last_high)) == 0);
      last_low = low;
      last_high = high;
      at += duplicate ? 0 : size;
      run = newline + 1;
    } else {
      const char* last_data = pos == from ? first_last : pos - last_size;
      duplicate = size == last_size && std::memcmp(pos, last_data, size) == 0;
      if (duplicate) {
        copy_run(&at, run, pos);
        run = newline + 1;
      }
    }
    last_size = size;
    duplicates += duplicate;
    --left;
    pos = newline + 1;
  }
  copy_run(&at, run, pos);
  uint64_t lines = max_lines - left;
  if (lines != 0) last->data = pos - last_size;
  last->size = last_size;
  last->low = last_low;
  last->high = last_high;
  return ScanResult{pos, static_cast<size_t>(at - out), lines, duplicates};
}

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_SCAN_H_
