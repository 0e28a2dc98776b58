#ifndef ZEMRA_PASS_HALVES_SCAN_H_
#define ZEMRA_PASS_HALVES_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "pass/background.h"
#include "pass/line_scan.h"

namespace zemra {

// Below this many bytes a span is scanned on one thread: handing half of it to a second
// one costs more than it saves. The fuzz build makes it small, so that short inputs take
// both ways.
#ifndef ZEMRA_HALVES_SCAN_MIN
#define ZEMRA_HALVES_SCAN_MIN (size_t{256} << 10)
#endif
constexpr size_t HALVES_SCAN_MIN = ZEMRA_HALVES_SCAN_MIN;

// Bytes of room at `out` that scan_in_halves needs beyond (end - from).
constexpr size_t HALVES_SCAN_SLACK = 2 * SCAN_SLACK;

// Whether the run allows the threads for scan_in_halves to gain: besides the two scans,
// the read ahead and the writer each keep one busy.
bool halves_scan_pays();

// scan_kept_lines over [from, end) with no line limit, the second half of the lines
// scanned on `helper`'s thread while this one scans the first; the line before the second
// half's first line stands for the last line of the first, as it does in one scan. The
// result, the bytes written at `out` and `*last` afterwards are those of one call of
// scan_kept_lines. Needs SCAN_SLACK readable bytes after `end` and room at `out` for
// (end - from) + HALVES_SCAN_SLACK bytes; each half's kept bytes are written apart and
// the second's moved after the first's.
ScanResult scan_in_halves(const char* from, const char* end, ScanLast* last, char* out,
                          BackgroundJob* helper);

}  // namespace zemra

#endif  // ZEMRA_PASS_HALVES_SCAN_H_
