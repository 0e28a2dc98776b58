#ifndef ZEMRA_PASS_LINE_RULE_H_
#define ZEMRA_PASS_LINE_RULE_H_

#include <cstddef>
#include <string_view>

#include "pass/newline_scan.h"
#include "platform/file_system.h"

// The duplicate test. Lines are given as they stand in the file, with their LF if they
// have one, and are compared whole and byte for byte, whatever the locale. Under kBytes
// the line end is compared like any other byte; under kCrLf "A\r\n" and "A\n" are equal,
// and a line without a final newline never equals one that has it.
inline bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
  if (rule == LineEndRule::kBytes) return a == b;
  auto content = [](std::string_view line) {
    if (line.empty() || line.back() != '\n') return line;
    line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
    return line;
  };
  bool a_ends = !a.empty() && a.back() == '\n';
  bool b_ends = !b.empty() && b.back() == '\n';
  return a_ends == b_ends && content(a) == content(b);
}

// Under kCrLf a line that ends in a bare LF is written with CR LF; every other line is
// written exactly as it was read.
inline bool needs_crlf_end(std::string_view line, LineEndRule rule) {
  return rule == LineEndRule::kCrLf && !line.empty() && line.back() == '\n' &&
         (line.size() < 2 || line[line.size() - 2] != '\r');
}

// 8-bit text as the pass takes a text form (pass/utf16_text.h has the UTF-16 ones): the
// newline finder, the size of one unit, the mark that heads each output (none), the
// newline text mode writes, and the rules above.
struct ByteText {
  static constexpr size_t UNIT_SIZE = 1;
  using Finder = NewlineFinder;
  static constexpr std::string_view MARK = "";
  static constexpr std::string_view CRLF = "\r\n";
  static bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
    return ::lines_equal(a, b, rule);
  }
  static bool needs_crlf_end(std::string_view line, LineEndRule rule) {
    return ::needs_crlf_end(line, rule);
  }
};

#endif  // ZEMRA_PASS_LINE_RULE_H_
