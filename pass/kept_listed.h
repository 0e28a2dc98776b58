// The line loop of the byte rule over lines longer than 16 bytes, taken a stretch at a
// time from the list of its line ends (pass/line_ends.h) rather than 64 bytes at a time.

#ifndef ZEMRA_PASS_KEPT_LISTED_H_
#define ZEMRA_PASS_KEPT_LISTED_H_

#include <cstddef>
#include <cstdint>

#include "pass/scan_state.h"

namespace zemra {

// Whether `lines` in `bytes` are long enough, 16 bytes or more on average, for the list:
// shorter ones are taken faster by the 64 bytes.
inline bool lines_want_listing(uint64_t lines, size_t bytes) {
  return lines * 16 < bytes;
}

// Takes the lines that end among [stretch, end), a stretch at a time, as the 64-byte loop
// would from state `s`: at most s.left of them, each compared with the one before it, the
// kept ones gathered into runs at s.at (those from s.run on not yet copied). Every line
// before `stretch` is taken already. Stops after a stretch whose lines are short, or
// often of the size of the one before but not equal to it (numbered lines, which the
// 64-byte loop takes at once), and sets `*stop` to where the next stretch starts: `end`
// once it took them all. The `bytes_before` bytes before `stretch` held `lines_before`
// lines. Needs SCAN_SLACK readable bytes after `end`. Returns the state afterwards, but
// for its `before`.
ScanState take_listed_lines(const char* stretch, const char* end, uint64_t lines_before,
                            size_t bytes_before, ScanState s, const char** stop);

}  // namespace zemra

#endif  // ZEMRA_PASS_KEPT_LISTED_H_
