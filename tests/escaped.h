// Bytes shown readably in test failures.

#ifndef ZEMRA_TESTS_ESCAPED_H_
#define ZEMRA_TESTS_ESCAPED_H_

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

}  // namespace zemra

#endif  // ZEMRA_TESTS_ESCAPED_H_
