// UTF-16 text files: the byte-order mark, the U+000A line end, and their line count and duplicate
// test.

#ifndef ZEMRA_PASS_UTF16_TEXT_H_
#define ZEMRA_PASS_UTF16_TEXT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pass/line_rule.h"
#include "pass/newline_scan.h"
#include "platform/file_system.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZEMRA_UTF16_SSE2 1
#endif

namespace zemra {

// UTF-16 text files, as Windows PowerShell and Notepad write them: a file that starts with
// a byte-order mark, FF FE (little-endian) or FE FF (big-endian), holds 16-bit units. A
// line ends at the unit U+000A, which stands at an even offset from the file's start; a
// 0x0A byte anywhere else is half of some other character and ends nothing. The mark is
// not part of any line: it heads every output written from the file. An odd final byte
// (a unit cut short) is data like any other.

enum class TextEncoding { kBytes, kUtf16Le, kUtf16Be };

constexpr size_t UTF16_MARK_SIZE = 2;

// The encoding that a file's first bytes announce: a UTF-16 one when they are a mark,
// kBytes otherwise (also for fewer than two bytes).
inline TextEncoding detect_encoding(std::string_view first) {
  if (first.size() < UTF16_MARK_SIZE) return TextEncoding::kBytes;
  if (first[0] == '\xFF' && first[1] == '\xFE') return TextEncoding::kUtf16Le;
  if (first[0] == '\xFE' && first[1] == '\xFF') return TextEncoding::kUtf16Be;
  return TextEncoding::kBytes;
}

// The bits of the second byte of every unit, in a 64-byte block that starts on a unit.
constexpr uint64_t UNIT_SECOND_BYTES = 0xAAAAAAAAAAAAAAAAull;

// Bit i is set when bytes i - 1 and i of the 64 at p are the unit U+000A, for p at an
// even offset from the file's start. Found as in newline_scan.h, 64 bytes at a time: an
// LF byte and a zero byte side by side, in the order of the file's byte order, with the
// second of them on a unit's second byte.
template <bool BIG_END>
inline uint64_t utf16_newline_mask_64(const char* p) {
  uint64_t lf = 0;
  uint64_t zero = 0;
#ifdef ZEMRA_UTF16_SSE2
  const __m128i lf_bytes = _mm_set1_epi8('\n');
  const __m128i zero_bytes = _mm_setzero_si128();
  for (int offset = 0; offset < 64; offset += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    lf |= static_cast<uint64_t>(
              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf_bytes))))
          << offset;
    zero |= static_cast<uint64_t>(
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero_bytes))))
            << offset;
  }
#else
  for (int i = 0; i < 64; ++i) {
    lf |= static_cast<uint64_t>(p[i] == '\n') << i;
    zero |= static_cast<uint64_t>(p[i] == '\0') << i;
  }
#endif
  return (BIG_END ? lf & (zero << 1) : zero & (lf << 1)) & UNIT_SECOND_BYTES;
}

// The same for the `size` bytes at p, fewer than 64; nothing past them is read, and a
// unit whose second byte is not among them is not reported.
template <bool BIG_END>
inline uint64_t utf16_newline_mask_short(const char* p, size_t size) {
  char block[64];
  std::memset(block, 0, sizeof block);
  if (size != 0) std::memcpy(block, p, size);
  return utf16_newline_mask_64<BIG_END>(block) & ((uint64_t{1} << size) - 1);
}

// Hands out the U+000A units of a buffer one by one, in order: the last byte of each
// whole unit, never one whose second byte is not there yet. `reset` must start at an even
// offset from the file's start.
template <bool BIG_END>
using Utf16NewlineFinder =
    MarkFinder<utf16_newline_mask_64<BIG_END>, utf16_newline_mask_short<BIG_END>>;

// Counts the lines of UTF-16 text given block by block, the mark left out, as the pass
// reads them: every U+000A unit ends a line, and what follows the last one (units or an
// odd final byte) is one more line. A block may end inside a unit.
template <bool BIG_END>
class Utf16LineCounter {
 public:
  void add(const char* data, size_t size) {
    if (size == 0) return;
    size_t i = 0;
    if (half_unit_) {
      // The unit begun at the end of the last block.
      char unit[2] = {pending_, data[0]};
      line_open_ = utf16_newline_mask_short<BIG_END>(unit, 2) == 0;
      newlines_ += line_open_ ? 0 : 1;
      i = 1;
    }
    size_t whole = (size - i) & ~size_t{1};
    const char* p = data + i;
    const char* whole_end = p + whole;
    for (; whole_end - p >= 64; p += 64) {
      newlines_ += static_cast<uint64_t>(std::popcount(utf16_newline_mask_64<BIG_END>(p)));
    }
    newlines_ += static_cast<uint64_t>(
        std::popcount(utf16_newline_mask_short<BIG_END>(p, static_cast<size_t>(whole_end - p))));
    if (whole != 0) line_open_ = utf16_newline_mask_short<BIG_END>(whole_end - 2, 2) == 0;
    half_unit_ = i + whole < size;
    if (half_unit_) {
      pending_ = data[size - 1];
      line_open_ = true;
    }
  }

  // The lines in the text given so far.
  uint64_t lines() const { return newlines_ + (line_open_ ? 1 : 0); }

 private:
  uint64_t newlines_ = 0;
  bool line_open_ = false;  // the text so far ends in a line without its newline
  bool half_unit_ = false;  // the text so far ends in the first byte of a unit, `pending_`
  char pending_ = 0;
};

// Counts the lines of a whole file given block by block from its first byte, in the form
// that its first bytes announce: 8-bit text (every ByteText::LINE_END ends a line, and bytes
// after the last one are one more line), or UTF-16 text after its mark, as Utf16LineCounter
// counts.
class TextLineCounter {
 public:
  void add(const char* data, size_t size) {
    if (head_size_ < UTF16_MARK_SIZE) {
      for (; size > 0 && head_size_ < UTF16_MARK_SIZE; --size) head_[head_size_++] = *data++;
      if (head_size_ < UTF16_MARK_SIZE) return;
      encoding_ = detect_encoding(std::string_view(head_, UTF16_MARK_SIZE));
      if (encoding_ == TextEncoding::kBytes) add_bytes(head_, UTF16_MARK_SIZE);
    }
    switch (encoding_) {
      case TextEncoding::kBytes:
        add_bytes(data, size);
        break;
      case TextEncoding::kUtf16Le:
        little_.add(data, size);
        break;
      case TextEncoding::kUtf16Be:
        big_.add(data, size);
        break;
    }
  }

  // The lines in the bytes given so far.
  uint64_t lines() const {
    if (head_size_ < UTF16_MARK_SIZE) return head_size_;  // no byte, or a one-byte line
    switch (encoding_) {
      case TextEncoding::kUtf16Le:
        return little_.lines();
      case TextEncoding::kUtf16Be:
        return big_.lines();
      default:
        return newlines_ + (last_ != ByteText::LINE_END ? 1 : 0);
    }
  }

 private:
  void add_bytes(const char* data, size_t size) {
    if (size == 0) return;
    newlines_ += ByteText::count_line_ends(data, size);
    last_ = data[size - 1];
  }

  char head_[UTF16_MARK_SIZE] = {};
  size_t head_size_ = 0;
  TextEncoding encoding_ = TextEncoding::kBytes;
  uint64_t newlines_ = 0;  // 8-bit text
  char last_ = ByteText::LINE_END;
  Utf16LineCounter<false> little_;
  Utf16LineCounter<true> big_;
};

// The duplicate test and the line-end rule for UTF-16 text in one byte order: the same as
// for 8-bit text, with U+000A and U+000D in place of LF and CR. Lines are given as they
// stand in the file, from an even offset, with their U+000A unit if they have one.
template <bool BIG_END>
struct Utf16Text {
  static constexpr size_t UNIT_SIZE = 2;
  using Finder = Utf16NewlineFinder<BIG_END>;
  static constexpr std::string_view MARK =
      BIG_END ? std::string_view("\xFE\xFF", 2) : std::string_view("\xFF\xFE", 2);
  // The newline that text mode writes, U+000D U+000A.
  static constexpr std::string_view CRLF =
      BIG_END ? std::string_view("\0\r\0\n", 4) : std::string_view("\r\0\n\0", 4);

  // Whether the unit `back` units before the end of `line` is `ascii` (LF or CR).
  static bool unit_from_end(std::string_view line, size_t back, char ascii) {
    size_t size = line.size();
    if (size % 2 != 0 || size < 2 * back) return false;
    const char* unit = line.data() + size - 2 * back;
    return BIG_END ? unit[0] == '\0' && unit[1] == ascii : unit[0] == ascii && unit[1] == '\0';
  }
  static bool ends_in_newline(std::string_view line) { return unit_from_end(line, 1, '\n'); }

  // Lines are compared whole, unit for unit. Under kCrLf "A" U+000D U+000A and "A" U+000A
  // are equal, and a line without a final newline never equals one that has it.
  static bool lines_equal(std::string_view a, std::string_view b, LineEndRule rule) {
    if (rule == LineEndRule::kBytes) return a == b;
    auto content = [](std::string_view line) {
      if (!ends_in_newline(line)) return line;
      line.remove_suffix(unit_from_end(line, 2, '\r') ? 4 : 2);
      return line;
    };
    return ends_in_newline(a) == ends_in_newline(b) && content(a) == content(b);
  }

  // Under kCrLf a line that ends in a bare U+000A is written with U+000D U+000A.
  static bool needs_crlf_end(std::string_view line, LineEndRule rule) {
    return rule == LineEndRule::kCrLf && ends_in_newline(line) && !unit_from_end(line, 2, '\r');
  }
};

using Utf16LeText = Utf16Text<false>;
using Utf16BeText = Utf16Text<true>;

}  // namespace zemra

#endif  // ZEMRA_PASS_UTF16_TEXT_H_
