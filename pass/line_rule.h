// The duplicate test and the line end of 8-bit text: whether two lines are the same, byte for byte.

#ifndef ZEMRA_PASS_LINE_RULE_H_
#define ZEMRA_PASS_LINE_RULE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pass/line_heads.h"
#include "pass/newline_scan.h"
#include "platform/file_system.h"

namespace zemra {

// Whether the `size` bytes at a and at b are the same. Most lines are short, and a call
// of memcmp per line costs more than the comparison itself: up to 16 bytes are compared
// with two loads from each side that overlap in the middle, without a call, and longer ones
// by 16-byte pieces (same_long); nothing outside the bytes is read.
inline bool same_bytes(const char* a, const char* b, size_t size) {
  auto load64 = [](const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  auto load32 = [](const char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (size > 16) return same_long(a, b, size);
  if (size >= 8) {
    return ((load64(a) ^ load64(b)) | (load64(a + size - 8) ^ load64(b + size - 8))) == 0;
  }
  if (size >= 4) {
    return ((load32(a) ^ load32(b)) | (load32(a + size - 4) ^ load32(b + size - 4))) == 0;
  }
  if (size == 0) return true;
  // One to three bytes: the first, the middle and the last cover them all.
  size_t mid = size / 2;
  return ((a[0] ^ b[0]) | (a[mid] ^ b[mid]) | (a[size - 1] ^ b[size - 1])) == 0;
}

// 8-bit text as the pass takes a text form (pass/utf16_text.h has the UTF-16 ones): the byte
// that ends a line and the finder, mask and count of it, the size of one unit, the mark that
// heads each output (none), the newline text mode writes, the duplicate test, and the units
// at a line's end.
struct ByteText {
  // The byte that ends an 8-bit line: every loop, count and scan of 8-bit text asks for it
  // here.
  static constexpr char LINE_END = '\n';
  static constexpr size_t UNIT_SIZE = 1;
  using Finder = ByteFinder<LINE_END>;
  static constexpr std::string_view MARK = "";
  // The line end that text mode writes (see LineEndRule::kCrLf).
  static constexpr std::string_view CRLF = "\r\n";

  // Bit i is set when p[i] ends a line, for the 64 bytes at p; for the `size` (fewer than
  // 64) at p, reading nothing past them; and the line ends among the `size` bytes at p.
  static uint64_t line_end_mask_64(const char* p) { return byte_mask_64<LINE_END>(p); }
#ifdef ZEMRA_NEWLINE_AVX2
  ZEMRA_X86_64_V3_TARGET static uint64_t line_end_mask_64_avx2(const char* p) {
    return byte_mask_64_avx2<LINE_END>(p);
  }
#endif
  static uint64_t line_end_mask_short(const char* p, size_t size) {
    return byte_mask_short<LINE_END>(p, size);
  }
  static uint64_t count_line_ends(const char* p, size_t size) {
    return count_bytes<LINE_END>(p, size);
  }

  // Whether the byte `back` bytes before the end of `line` is `ascii`.
  static bool unit_from_end(std::string_view line, size_t back, char ascii) {
    return line.size() >= back && line[line.size() - back] == ascii;
  }
  static bool ends_in_newline(std::string_view line) {
    return unit_from_end(line, 1, LINE_END);
  }

  // The duplicate test. Lines are given as they stand in the file, with their line end if
  // they have one, and are compared whole and byte for byte, whatever the locale. Under
  // kBytes the line end is compared like any other byte; under kCrLf "A\r\n" and "A\n" are
  // equal, and a line without a final newline never equals one that has it.
  static bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
    if (rule == LineEndRule::kBytes) {
      return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
    }
    auto content = [](std::string_view line) {
      if (!ends_in_newline(line)) return line;
      line.remove_suffix(unit_from_end(line, 2, '\r') ? 2 : 1);
      return line;
    };
    std::string_view a_content = content(a);
    std::string_view b_content = content(b);
    return ends_in_newline(a) == ends_in_newline(b) && a_content.size() == b_content.size() &&
           same_bytes(a_content.data(), b_content.data(), a_content.size());
  }

  // Under kCrLf a line that ends in a bare LF is written with CR LF; every other line is
  // written exactly as it was read.
  static bool needs_crlf_end(std::string_view line, LineEndRule rule) {
    return rule == LineEndRule::kCrLf && ends_in_newline(line) && !unit_from_end(line, 2, '\r');
  }
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_RULE_H_
