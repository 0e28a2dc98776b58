#ifndef ZEMRA_PASS_LINE_RULE_H_
#define ZEMRA_PASS_LINE_RULE_H_

#include <string_view>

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

#endif  // ZEMRA_PASS_LINE_RULE_H_
