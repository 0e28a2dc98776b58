#include "pass/parts_scan.h"

#include <algorithm>
#include <cstring>

#include "pass/line_rule.h"
#include "pass/output.h"
#include "platform/test_seams.h"

namespace zemra {

PartsPlan parts_plan_for_run() {
  const unsigned threads = threads_allowed();
  if (threads >= 6) return PartsPlan{4, false};
  if (threads >= 4) return PartsPlan{2, false};
  if (threads == 2) return PartsPlan{2, true};
  return PartsPlan{};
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

void scan_part(Part* part) {
  part->scanned = scan_kept_lines(part->from, part->end, UINT64_MAX, &part->last, part->out);
}

// Cuts [from, end) into up to `wanted` parts at line ends, each with the place its kept
// bytes go and, past the first, the line before it. Returns how many, or 0 when no line
// ends past the first share but at the end: then the span is scanned in one piece.
size_t cut_parts(const char* from, const char* end, char* out, size_t wanted, Part* parts) {
  const size_t size = static_cast<size_t>(end - from);
  // Each part but the last ends at the first line end past its share of the bytes.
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
  if (count == 0) return 0;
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
  return count;
}

// Adds a part after the first to `all`, what the parts before it gave, whose kept bytes lie
// at `out` already: this one's are moved after theirs.
void join_part(const Part& part, ScanResult* all, ScanLast* last, char* out) {
  const ScanResult& scanned = part.scanned;
  if (scanned.written != 0) std::memmove(out + all->written, part.out, scanned.written);
  if (scanned.lines != 0) *last = part.last;
  all->next = scanned.next;
  all->written += scanned.written;
  all->lines += scanned.lines;
  all->duplicates += scanned.duplicates;
}

}  // namespace

ScanResult scan_in_parts(const char* from, const char* end, ScanLast* last, char* out,
                         BackgroundJob* helpers, size_t helper_count) {
  Part parts[SCAN_PARTS_MAX];
  const size_t count = cut_parts(from, end, out, std::min(helper_count + 1, SCAN_PARTS_MAX), parts);
  if (count == 0) return scan_kept_lines(from, end, UINT64_MAX, last, out);
  for (size_t i = 1; i < count; ++i) {
    Part* part = &parts[i];
    helpers[i - 1].start([part] {
      scan_part(part);
      return Status::ok();
    });
  }
  ScanResult all = scan_kept_lines(from, parts[0].end, UINT64_MAX, last, out);
  for (size_t i = 1; i < count; ++i) {
    (void)helpers[i - 1].wait();  // the job's status is always ok
    join_part(parts[i], &all, last, out);
  }
  return all;
}

ScanResult scan_in_halves(const char* from, const char* end, ScanLast* last, char* out,
                          Output* writer) {
  Part parts[2];
  if (cut_parts(from, end, out, 2, parts) == 0) {
    return scan_kept_lines(from, end, UINT64_MAX, last, out);
  }
  Part* second = &parts[1];
  const bool beside = writer->start_side_job([second] { scan_part(second); });
  ScanResult all = scan_kept_lines(from, parts[0].end, UINT64_MAX, last, out);
  if (beside) {
    writer->wait_side_job();
  } else {
    scan_part(second);
  }
  join_part(*second, &all, last, out);
  return all;
}

}  // namespace zemra
