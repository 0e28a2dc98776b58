// The line loop for an output that is still its input: finds how far the lines run with no
// duplicate, reading them and writing nothing.

#ifndef ZEMRA_PASS_DISTINCT_SCAN_H_
#define ZEMRA_PASS_DISTINCT_SCAN_H_

#include <cstdint>

#include "pass/line_scan.h"

namespace zemra {

// What one call of scan_distinct_lines found.
struct DistinctRun {
  const char* next = nullptr;  // the first line not scanned
  uint64_t lines = 0;          // lines scanned, none of them a duplicate
  bool at_duplicate = false;   // the line at `next` ends before `end` and equals the one before
};

// Scans the lines that end with an LF among [from, end), at most `max_lines` of them,
// under the byte rule, and stops before the first that equals the line before it
// (`*last` for the first one) or that does not end before `end`. Nothing is written: the
// lines scanned are kept as they stand. Needs SCAN_SLACK readable bytes after `end`.
// `*last` is the last line scanned afterwards, unless none was.
DistinctRun scan_distinct_lines(const char* from, const char* end, uint64_t max_lines,
                                ScanLast* last);

}  // namespace zemra

#endif  // ZEMRA_PASS_DISTINCT_SCAN_H_
