#include "pass/halves_scan.h"

#include <cstring>

namespace zemra {

bool halves_scan_pays() {
  return threads_allowed() >= 4;
}

namespace {

// The start of the line that ends just before `at`, a line start after `from`.
const char* start_of_line_before(const char* from, const char* at) {
  const char* p = at - 1;  // its LF
  while (p != from && p[-1] != '\n') --p;
  return p;
}

}  // namespace

ScanResult scan_in_halves(const char* from, const char* end, ScanLast* last, char* out,
                          BackgroundJob* helper) {
  const char* middle = from + (end - from) / 2;
  const void* newline = std::memchr(middle, '\n', static_cast<size_t>(end - middle));
  if (newline == nullptr) return scan_kept_lines(from, end, UINT64_MAX, last, out);
  const char* cut = static_cast<const char*>(newline) + 1;
  const char* before_cut = start_of_line_before(from, cut);
  // The first half writes at most (cut - from) bytes and SCAN_SLACK more over them: the
  // second half's bytes go after that.
  char* second_out = out + (cut - from) + SCAN_SLACK;
  ScanLast second_last;
  second_last.set(std::string_view(before_cut, static_cast<size_t>(cut - before_cut)));
  ScanResult second;
  helper->start([&] {
    second = scan_kept_lines(cut, end, UINT64_MAX, &second_last, second_out);
    return Status::ok();
  });
  ScanResult first = scan_kept_lines(from, cut, UINT64_MAX, last, out);
  (void)helper->wait();  // the job's status is always ok
  if (second.written != 0) std::memmove(out + first.written, second_out, second.written);
  if (second.lines != 0) *last = second_last;
  return ScanResult{second.next, first.written + second.written, first.lines + second.lines,
                    first.duplicates + second.duplicates};
}

}  // namespace zemra
