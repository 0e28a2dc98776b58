// Bytes shown readably in test failures.

#ifndef ZEMRA_TESTS_ESCAPED_H_
#define ZEMRA_TESTS_ESCAPED_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zemra {

// Bytes shown for a failure message so that NUL, CR and LF can be told apart: LF as \n,
// CR as \r, a backslash as \\, other control bytes and bytes above 0x7e as \xNN, the rest
// as they are. At most `limit` bytes are shown; a longer input ends in "...(N bytes)".
inline std::string escaped(std::string_view bytes, size_t limit = 200) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += DIGITS[c >> 4];
      out += DIGITS[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Empty when `a` and `b` are the same bytes; else their sizes and the bytes around the
// first place they differ, shown as escaped() shows them. For comparing outputs of any
// size, where escaped() alone shows only their first bytes and their size.
inline std::string difference(std::string_view a, std::string_view b) {
  if (a == b) return "";
  const size_t at = static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
      a.begin());
  const size_t from = at > 24 ? at - 24 : 0;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(at) + ": \"" + escaped(a.substr(from, 64)) +
         "\" against \"" + escaped(b.substr(from, 64)) + "\"";
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_ESCAPED_H_
