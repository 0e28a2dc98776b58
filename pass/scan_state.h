// What the line loop of the byte rule carries from one line to the next, shared by its
// ways of taking lines (pass/line_scan.cc, pass/kept_listed.cc).

#ifndef ZEMRA_PASS_SCAN_STATE_H_
#define ZEMRA_PASS_SCAN_STATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pass/line_heads.h"

namespace zemra {

// Copies the bytes [from, to) to `*at` and moves `*at` past them.
inline void copy_run(char** at, const char* from, const char* to) {
  if (from == to) return;
  std::memcpy(*at, from, static_cast<size_t>(to - from));
  *at += to - from;
}

// The line before `pos` always lies just before it, `last_size` bytes: only the first
// line of a call is compared with one elsewhere, before the state exists.
struct ScanState {
  const char* pos;   // where the next line starts
  const char* run;   // kept bytes from here up to pos are not yet copied
  char* at;          // where they go
  size_t last_size;  // the line before pos
  Head before;       // its first 16 bytes
  uint64_t left;     // lines that may still be scanned
  uint64_t duplicates;
};

}  // namespace zemra

#endif  // ZEMRA_PASS_SCAN_STATE_H_
