// The fast line loops, for the byte rule and for text mode: the duplicate test run over a whole
// block at once.

#ifndef ZEMRA_PASS_LINE_SCAN_H_
#define ZEMRA_PASS_LINE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zemra {

// The line loop for the byte-exact rule (LineEndRule::kBytes), where a line is a
// duplicate exactly when its bytes equal those of the line before it (equality runs
// through a run of equal lines, so the line just before stands for the last one kept).
//
// Most of the time of a pass over short lines goes to the work per line, so the loop
// avoids a call or a hard-to-predict branch per line: it takes the lines 64 bytes at a
// time, compares a line of up to 16 bytes with the one before it by one 16-byte compare,
// and gathers kept lines into runs copied in one piece. Where duplicates are frequent, a
// short line is copied as one 16-byte piece whether it is kept or not, and the output
// position moves past it only when it is kept. Where the processor has the bit
// instructions of x86-64-v3, runs of many lines of up to 16 bytes are taken 64 bytes at a
// time with no work per line: their sizes and duplicates found as masks of the 64 bytes,
// the kept bytes packed. Lines longer than 16 bytes are taken 8 KiB at a time from the
// list of their line ends (pass/kept_listed.h), which takes the branch on how many end in
// each 64 bytes away. The first line of a call is compared apart, with a line that may
// lie elsewhere, so the loop keeps few values and they stay in registers.

// Bytes that scan_kept_lines may read past the end of its input and write past the
// bytes it reports written.
constexpr size_t SCAN_SLACK = 16;

// The line before the next one, as the scan compares with it.
struct ScanLast {
  const char* data = nullptr;
  size_t size = SIZE_MAX;  // SIZE_MAX before the first line: no line equals it

  // Makes `line` the line compared with.
  void set(std::string_view line) {
    data = line.data();
    size = line.size();
  }
};

// What one call of scan_kept_lines did.
struct ScanResult {
  const char* next = nullptr;  // the first byte not scanned: where the next line begins
  size_t written = 0;          // bytes written at `out`
  uint64_t lines = 0;          // lines scanned
  uint64_t duplicates = 0;     // lines among them dropped
};

// Scans the lines that end with an LF among [from, end), at most `max_lines` of them,
// compares each with the one before it (`*last`, updated as it goes) and writes the
// kept ones at `out`. Stops before the first line that does not end before `end`.
// Needs SCAN_SLACK readable bytes after `end`, and room at `out` for (end - from) +
// SCAN_SLACK bytes. `*last` views bytes of [from, end) afterwards, unless no line was
// scanned.
ScanResult scan_kept_lines(const char* from, const char* end, uint64_t max_lines, ScanLast* last,
                           char* out);

// What one call of scan_kept_crlf_lines did besides.
struct CrlfScanResult {
  ScanResult scan;
  bool rewrote = false;  // a kept line ended in a bare LF, written as CR LF
  bool full = false;     // it stopped at a line whose result had no room at `out`
};

// The same loop for the text-mode rule (LineEndRule::kCrLf): a line equals the one before
// it when their bytes before the line end do (a CR before the LF belongs to the line end),
// and a kept line is written with CR LF. Writes at most `room` bytes at `out`, and may
// write SCAN_SLACK bytes past them; stops before the first line that does not end before
// `end` or whose result does not fit. Needs SCAN_SLACK readable bytes after `end`.
// `*last` is the last line kept afterwards, as the input has it.
CrlfScanResult scan_kept_crlf_lines(const char* from, const char* end, uint64_t max_lines,
                                    ScanLast* last, char* out, size_t room);

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_SCAN_H_
