/*
 * Converts text between UTF-16 and UTF-8 one character at a time, passing each through a 32-bit
 * code point. Going to UTF-8, surrogate pairs are first joined and then written as one to four
 * bytes. Coming back, the decoder returns how many bytes a character took, and the caller advances
 * by that length, or by one byte after a failure. No helper keeps state, and neither direction
 * reports an error to its caller.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace zemra {

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf8(std::string* out, char32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void append_utf16(std::u16string* out, char32_t code) {
  if (code < 0x10000) {
    out->push_back(static_cast<char16_t>(code));
  } else {
    // For U+1F600 this leaves 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten bits,
    // 0x200, give 0xDE00.
    code -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
  }
}

// Decodes the character at the start of `text` into `*code` and returns its length in
// bytes, or 0 when the bytes there form no character.
size_t decode_utf8(std::string_view text, char32_t* code) {
  // Reading byte 0 needs a non-empty text, which the caller's loop ensures; the cast keeps bytes
  // from 0x80 up from turning negative where char is signed.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(0);
  size_t length;
  char32_t value;
  char32_t smallest;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF yields 0x2F, below 0x800. Surrogate values are let through,
  // so ED A0 BD gives 0xD83D.
  if (value < smallest || value > 0x10FFFF) return 0;
  *code = value;
  return length;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      char32_t low = text[++i];
      append_utf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_utf8(&out, unit);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code = 0;
    size_t length = decode_utf8(text, &code);
    if (length == 0) {
      out.push_back(REPLACEMENT_CHARACTER);
      // Only one byte is dropped, so in E6 61 the 61 is still decoded as a letter.
      text.remove_prefix(1);
      continue;
    }
    append_utf16(&out, code);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace zemra
