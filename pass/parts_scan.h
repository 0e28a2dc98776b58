// A large span scanned in parts, all but the first on threads of the pool or the second on the
// output writer's, giving what one scan gives.

#ifndef ZEMRA_PASS_PARTS_SCAN_H_
#define ZEMRA_PASS_PARTS_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "pass/background.h"
#include "pass/line_scan.h"

namespace zemra {

class Output;

// Below this many bytes a span is scanned on one thread: handing parts of it to others
// costs more than it saves.
#ifndef ZEMRA_PARTS_SCAN_MIN
#define ZEMRA_PARTS_SCAN_MIN (size_t{256} << 10)
#endif
constexpr size_t PARTS_SCAN_MIN = ZEMRA_PARTS_SCAN_MIN;

// The most parts a span is scanned in, the calling thread's among them.
constexpr size_t SCAN_PARTS_MAX = 4;

// Bytes of room at `out` that scan_in_parts needs beyond (end - from).
constexpr size_t PARTS_SCAN_SLACK = SCAN_PARTS_MAX * SCAN_SLACK;

// How the run's threads let a span be scanned in parts with gain.
struct PartsPlan {
  size_t parts = 1;  // 1: in one piece
  // The second of two parts goes to the output's writer, between its writes.
  bool on_writer = false;
};

// Besides the scans, the read ahead and the writer each keep a thread busy where they
// have one. On two threads, where the one helper writes and the caller reads, the writer
// is idle for most of the time that the caller scans 1-3 byte lines, and scans half of
// each span (-k over 120 MiB on two cores: 55 ms in one part, 40 ms in halves, cat 38 ms).
// On three, where one helper reads ahead and the other writes, spans are scanned in one
// piece: halves with the writer there took 43 ms against 44 ms, with twice the spread and
// a fifth more CPU time.
PartsPlan parts_plan_for_run();

// Spans are scanned in parts only where their lines are this short on average: longer
// lines are scanned quicker than they are read and written, and parts there only cost
// the helpers' time. Measured with -k on six cores: lines of 3 bytes took 24 ms in four
// parts and 46 ms in one; lines of 9 (seq) and of 110 bytes took as long in one part as
// in four (43 and 34 ms) with 20% less CPU time.
constexpr size_t PARTS_LINE_MAX = 6;

// Whether a span of `bytes` that held `lines` lines had lines short enough for parts.
constexpr bool lines_want_parts(size_t bytes, uint64_t lines) {
  return lines != 0 && bytes / lines < PARTS_LINE_MAX;
}

// scan_kept_lines over [from, end) with no line limit, in up to `helper_count` + 1 parts cut at
// line ends, the first scanned on this thread and each other on a helper's; the line
// before a part's first line stands for the last line of the part before, as it does in
// one scan. The result, the bytes written at `out` and `*last` afterwards are those of
// one call of scan_kept_lines. Needs SCAN_SLACK readable bytes after `end` and room at
// `out` for (end - from) + PARTS_SCAN_SLACK bytes; each part's kept bytes are written
// apart and then moved after those of the part before. At most SCAN_PARTS_MAX - 1
// helpers are used.
ScanResult scan_in_parts(const char* from, const char* end, ScanLast* last, char* out,
                         BackgroundJob* helpers, size_t helper_count);

// The same in at most two parts, the second scanned by `writer` between its writes (see
// Output::start_side_job), or on this thread after the first when the writer cannot take it.
ScanResult scan_in_halves(const char* from, const char* end, ScanLast* last, char* out,
                          Output* writer);

}  // namespace zemra

#endif  // ZEMRA_PASS_PARTS_SCAN_H_
