/*
 * Checks the conversions against tables of matching UTF-16 and UTF-8 text. Well-formed text and
 * lone surrogates are run in both directions, while malformed bytes are run only towards UTF-16,
 * because the replacement characters they become would not convert back to the original bytes.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace zemra {

namespace {

struct Utf16Case {
  const char* what;
  // Lone surrogates are built from single units, since a universal character name cannot denote
  // one.
  std::u16string wide;
  // A std::string rather than a pointer lets the NUL row keep its length of one.
  std::string narrow;
};

// Both directions of each pair: the conversions are each other's inverse.
TEST(Utf16, ConvertsBothWays) {
  const Utf16Case cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"a.txt", "a.txt"},
      {"two-byte forms", u"\u0444\u0430\u0439\u043b.txt", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"},
      {"three-byte forms", u"\u65E5\u672C.log", "\xE6\x97\xA5\xE6\x9C\xAC.log"},
      {"edges of each length", u"\u007F\u0080\u07FF\u0800\uFFFF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"last code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"unpaired high surrogate", std::u16string{u'a', char16_t(0xD83D), u'b'},
       "a\xED\xA0\xBD"
       "b"},
      {"unpaired low surrogate at end", std::u16string{u'a', char16_t(0xDE00)}, "a\xED\xB8\x80"},
      {"low before high", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xED\xB0\x80\xED\xA0\x80"},
      {"NUL", std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  for (const Utf16Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.wide), c.narrow) << c.what;
    EXPECT_EQ(utf8_to_utf16(c.narrow), c.wide) << c.what;
  }
}

// Each refused byte counts once: F4 90 80 80 decodes to 0x110000 and fails at its lead, then the
// three 80 bytes fail as leads themselves, which makes four replacement characters.
TEST(Utf16, MalformedBytesBecomeReplacementCharacters) {
  const struct {
    const char* what;
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"stray continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb"},
      {"cut-short sequence at end", "a\xE6\x97", u"a\uFFFD\uFFFD"},
      {"cut-short sequence before ASCII",
       "\xE6"
       "a",
       u"\uFFFDa"},
      {"overlong two-byte NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.narrow), c.wide) << c.what;
}

}  // namespace

}  // namespace zemra
