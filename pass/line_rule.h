// The duplicate test: whether two lines are the same, byte for byte.

#ifndef ZEMRA_PASS_LINE_RULE_H_
#define ZEMRA_PASS_LINE_RULE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pass/newline_scan.h"
#include "platform/file_system.h"

namespace zemra {

// Whether the `size` bytes at a and at b are the same. Most lines are short, and a call
// of memcmp per line costs more than the comparison itself: up to 16 bytes are compared
// with two loads from each side that overlap in the middle, without a call, and nothing
// outside the bytes is read.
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
  if (size > 16) return std::memcmp(a, b, size) == 0;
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

// The duplicate test. Lines are given as they stand in the file, with their LF if they
// have one, and are compared whole and byte for byte, whatever the locale. Under kBytes
// the line end is compared like any other byte; under kCrLf "A\r\n" and "A\n" are equal,
// and a line without a final newline never equals one that has it.
inline bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
  if (rule == LineEndRule::kBytes) {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
  }
  auto content = [](std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
    return line;
  };
  bool a_ends = !a.empty() && a.back() == '\n';
  bool b_ends = !b.empty() && b.back() == '\n';
  std::string_view a_content = content(a);
  std::string_view b_content = content(b);
  return a_ends == b_ends && a_content.size() == b_content.size() &&
         same_bytes(a_content.data(), b_content.data(), a_content.size());
}

// Under kCrLf a line that ends in a bare LF is written with CR LF; every other line is
// written exactly as it was read.
inline bool needs_crlf_end(std::string_view line, LineEndRule rule) {
  return rule == LineEndRule::kCrLf && !line.empty() && line.back() == '\n' &&
         (line.size() < 2 || line[line.size() - 2] != '\r');
}

// 8-bit text as the pass takes a text form (pass/utf16_text.h has the UTF-16 ones): the
// newline finder, the size of one unit, the mark that heads each output (none), the
// newline text mode writes, the rules above, and the units at a line's end.
struct ByteText {
  static constexpr size_t UNIT_SIZE = 1;
  using Finder = NewlineFinder;
  static constexpr std::string_view MARK = "";
  static constexpr std::string_view CRLF = "\r\n";
  static bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
    return zemra::lines_equal(a, b, rule);
  }
  static bool needs_crlf_end(std::string_view line, LineEndRule rule) {
    return zemra::needs_crlf_end(line, rule);
  }
  // Whether the byte `back` bytes before the end of `line` is `ascii`.
  static bool unit_from_end(std::string_view line, size_t back, char ascii) {
    return line.size() >= back && line[line.size() - back] == ascii;
  }
  static bool ends_in_newline(std::string_view line) { return unit_from_end(line, 1, '\n'); }
};

}  // namespace zemra

#endif  // ZEMRA_PASS_LINE_RULE_H_
