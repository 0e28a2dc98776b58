#include <cstring>

#include "pass/line_heads.h"
#include "pass/line_rule.h"
#include "pass/line_scan.h"
#include "pass/long_line.h"
#include "pass/newline_scan.h"

namespace zemra {

// Every kept line is written apart, since each takes a CR LF of its own; a short one as
// one 16-byte piece with its CR LF stored over what followed it.
CrlfScanResult scan_kept_crlf_lines(const char* from, const char* end, uint64_t max_lines,
                                    ScanLast* last, char* out, size_t room) {
  CrlfScanResult result;
  ByteText::Finder finder;
  finder.reset(from, end);
  const char* pos = from;
  char* at = out;
  const char* const limit = out + room;
  const char* before = last->data;
  // No line yet, or one without an LF, equals none of these, which all end with one.
  LineShape before_shape = last->size == SIZE_MAX
                               ? LineShape{SIZE_MAX, 0, false}
                               : shape_of(std::string_view(before, last->size), LineEndRule::kCrLf);
  uint64_t lines = 0;
  uint64_t duplicates = 0;
  while (lines < max_lines) {
    const char* newline = finder.next();
    if (newline == nullptr) break;
    size_t size = static_cast<size_t>(newline + 1 - pos);
    bool has_cr = size >= 2 && newline[-1] == '\r';
    size_t content = size - 1 - has_cr;
    bool duplicate =
        before_shape.ends && content == before_shape.content && same_bytes(pos, before, content);
    if (!duplicate) {
      if (content + 2 > static_cast<size_t>(limit - at)) {
        result.full = true;
        break;
      }
      if (content < 16) {
        store_head(at, load_head(pos));
      } else {
        copy_long(at, pos, content);
      }
      at[content] = ByteText::CRLF[0];
      at[content + 1] = ByteText::CRLF[1];
      at += content + 2;
      result.rewrote |= !has_cr;
      // Compared with from now on: the line kept, as the file has it.
      before = pos;
      before_shape = LineShape{size, content, true};
    }
    duplicates += duplicate;
    ++lines;
    pos = newline + 1;
  }
  last->data = before;
  last->size = before_shape.size;
  result.scan = ScanResult{pos, static_cast<size_t>(at - out), lines, duplicates};
  return result;
}

}  // namespace zemra
