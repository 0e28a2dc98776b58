#include "pass/parts_scan.h"

#include <algorithm>
#include <cstring>

#include "pass/line_rule.h"
#include "platform/test_seams.h"

namespace zemra {

size_t scan_parts_for_run() {
  unsigned threads = threads_allowed();
  if (threads >= 6) return 4;
  return threads >= 4 ? 2 : 1;
}

namespace {

// The start of the line that ends just before `at`, a line start after `from`.
const char* start_of_line_before(const char* from, const char* at) {
  const char* p = at - 1;  // its LF
  while (p != from && p[-1] != ByteText::LINE_END) --p;
  return p;
}

// One part of a span: its bytes, where its kept bytes go, the line before it, and what
// its scan did.
struct Part {
  const char* from = nullptr;
  const char* end = nullptr;
  char* out = nullptr;
  ScanLast last;
  ScanResult scanned;
};

}  // namespace

ScanResult scan_in_parts(const char* from, const char* end, ScanLast* last, char* out,
                         BackgroundJob* helpers, size_t helper_count) {
  const size_t wanted = std::min(helper_count + 1, SCAN_PARTS_MAX);
  const size_t size = static_cast<size_t>(end - from);
  // Each part but the last ends at the first line end past its share of the bytes.
  Part parts[SCAN_PARTS_MAX];
  size_t count = 0;
  const char* start = from;
  for (size_t i = 1; i < wanted; ++i) {
    const char* share = std::max(start, from + size * i / wanted);
    const void* newline = std::memchr(share, ByteText::LINE_END, static_cast<size_t>(end - share));
    if (newline == nullptr) break;
    const char* cut = static_cast<const char*>(newline) + 1;
    if (cut == end) break;
    parts[count].from = start;
    parts[count].end = cut;
    ++count;
    start = cut;
  }
  count_fast_path(FastPath::kPartsScan, count != 0);
  if (count == 0) return scan_kept_lines(from, end, UINT64_MAX, last, out);
  parts[count].from = start;
  parts[count].end = end;
  ++count;
  // A part writes at most its own bytes and SCAN_SLACK more over them: the next part's
  // kept bytes go after that.
  for (size_t i = 0; i < count; ++i) {
    parts[i].out = out + (parts[i].from - from) + i * SCAN_SLACK;
    if (i != 0) {
      const char* before = start_of_line_before(from, parts[i].from);
      parts[i].last.set(std::string_view(before, static_cast<size_t>(parts[i].from - before)));
    }
  }
  for (size_t i = 1; i < count; ++i) {
    Part* part = &parts[i];
    helpers[i - 1].start([part] {
      part->scanned = scan_kept_lines(part->from, part->end, UINT64_MAX, &part->last, part->out);
      return Status::ok();
    });
  }
  parts[0].scanned = scan_kept_lines(from, parts[0].end, UINT64_MAX, last, out);
  ScanResult all = parts[0].scanned;
  for (size_t i = 1; i < count; ++i) {
    (void)helpers[i - 1].wait();  // the job's status is always ok
    const ScanResult& scanned = parts[i].scanned;
    // The parts before have moved down already: this one's bytes lie past theirs.
    if (scanned.written != 0) std::memmove(out + all.written, parts[i].out, scanned.written);
    if (scanned.lines != 0) *last = parts[i].last;
    all.next = scanned.next;
    all.written += scanned.written;
    all.lines += scanned.lines;
    all.duplicates += scanned.duplicates;
  }
  return all;
}

}  // namespace zemra
