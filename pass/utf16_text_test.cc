#include "pass/utf16_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/escaped.h"

namespace zemra {

namespace {

// The bytes of `units` in one byte order.
std::string encode(std::u16string_view units, bool big_end) {
  std::string bytes;
  for (char16_t unit : units) {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xFF);
    bytes += big_end ? high : low;
    bytes += big_end ? low : high;
  }
  return bytes;
}

// Units that hold 0x0A and 0x00 bytes in every arrangement, so that LF bytes and zero
// bytes stand side by side across unit edges too, at irregular distances.
std::u16string unit_pattern(size_t size) {
  static const char16_t UNITS[] = {u'\n', 0x0A0A, 0x0A00, u'\r', u'A', 0x0000, 0x0A41, 0x410A};
  std::u16string units;
  for (size_t i = 0; i < size; ++i) units += UNITS[(i * 7 + i / 5) % 8];
  return units;
}

// Where the plain reading finds the U+000A units in bytes [from, to): the last byte of
// each whole unit.
std::vector<size_t> newline_ends(const std::u16string& units, size_t from, size_t to) {
  std::vector<size_t> found;
  for (size_t unit = from / 2; 2 * unit + 2 <= to; ++unit) {
    if (units[unit] == u'\n') found.push_back(2 * unit + 1);
  }
  return found;
}

uint64_t plain_line_count(std::string_view bytes, bool big_end) {
  uint64_t lines = 0;
  bool open = false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    bool newline = i + 1 < bytes.size() && bytes.substr(i, 2) == encode(u"\n", big_end);
    lines += newline ? 1 : 0;
    open = !newline;
  }
  return lines + (open ? 1 : 0);
}

TEST(DetectEncoding, OnlyAUtf16MarkMakesUtf16) {
  struct Row {
    std::string first;
    TextEncoding encoding;
  };
  const std::vector<Row> rows = {
      {"", TextEncoding::kBytes},
      {"\xFF", TextEncoding::kBytes},
      {"\xFE", TextEncoding::kBytes},
      {"\xFF\xFE", TextEncoding::kUtf16Le},
      {"\xFE\xFF", TextEncoding::kUtf16Be},
      {"\xFF\xFE"
       "A",
       TextEncoding::kUtf16Le},
      {"\xFE\xFF\n", TextEncoding::kUtf16Be},
      {"\xFF\xFF", TextEncoding::kBytes},
      {"\xFE\xFE", TextEncoding::kBytes},
      {"\xEF\xBB\xBF", TextEncoding::kBytes},  // the UTF-8 mark: 8-bit text
      {"A\xFF\xFE", TextEncoding::kBytes},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(detect_encoding(row.first), row.encoding)
        << "first bytes of size " << row.first.size();
  }
}

template <bool BIG_END>
void check_finder() {
  const std::u16string units = unit_pattern(300);
  const std::string bytes = encode(units, BIG_END);
  for (size_t from = 0; from < 140; from += 2) {
    for (size_t to = from; to <= 460; to += 5) {
      Utf16NewlineFinder<BIG_END> finder;
      finder.reset(bytes.data() + from, bytes.data() + to);
      std::vector<size_t> found;
      while (const char* end = finder.next())
        found.push_back(static_cast<size_t>(end - bytes.data()));
      ASSERT_EQ(found, newline_ends(units, from, to)) << "from " << from << " to " << to;
      EXPECT_EQ(finder.next(), nullptr);
    }
  }
}

TEST(Utf16NewlineFinder, GivesEveryWholeNewlineUnitAndNoStrayLfByte) {
  check_finder<false>();
  check_finder<true>();
}

TEST(Utf16NewlineFinder, AllNewlinesAndNone) {
  const std::string le_all = encode(std::u16string(100, u'\n'), false);
  Utf16NewlineFinder<false> finder;
  finder.reset(le_all.data(), le_all.data() + le_all.size());
  for (size_t i = 1; i < le_all.size(); i += 2) ASSERT_EQ(finder.next(), le_all.data() + i);
  EXPECT_EQ(finder.next(), nullptr);

  // LF bytes and zero bytes side by side, but never as one unit U+000A.
  const std::string be_none = encode(std::u16string(100, char16_t{0x0A00}), true);
  Utf16NewlineFinder<true> be_finder;
  be_finder.reset(be_none.data(), be_none.data() + be_none.size());
  EXPECT_EQ(be_finder.next(), nullptr);
}

template <bool BIG_END>
void check_counter() {
  // An odd size leaves a final byte, a unit cut short.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{129}, size_t{600}}) {
    std::string bytes = encode(unit_pattern(300), BIG_END).substr(0, size);
    for (size_t block :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{65}, size_t{1000}}) {
      Utf16LineCounter<BIG_END> counter;
      for (size_t at = 0; at < bytes.size(); at += block) {
        counter.add(bytes.data() + at, std::min(block, bytes.size() - at));
      }
      EXPECT_EQ(counter.lines(), plain_line_count(bytes, BIG_END))
          << "size " << size << ", blocks of " << block;
    }
  }
}

TEST(Utf16LineCounter, CountsTheLinesThePassReadsInBlocksOfAnySize) {
  check_counter<false>();
  check_counter<true>();
}

template <bool BIG_END>
uint64_t count_at_once(const std::string& bytes) {
  Utf16LineCounter<BIG_END> counter;
  counter.add(bytes.data(), bytes.size());
  return counter.lines();
}

TEST(Utf16LineCounter, CountsLikeTheSameTextIn8Bits) {
  struct Row {
    std::u16string text;
    uint64_t lines;
  };
  const std::vector<Row> rows = {
      {u"", 0},           {u"\n", 1},           {u"A", 1}, {u"A\n", 1}, {u"A\nB", 2},
      {u"A\r\nB\r\n", 2}, {u"\x0A0A\x0A0A", 1},  // no newline in it, whatever its bytes
  };
  for (const Row& row : rows) {
    EXPECT_EQ(count_at_once<false>(encode(row.text, false)), row.lines) << "LE";
    EXPECT_EQ(count_at_once<true>(encode(row.text, true)), row.lines) << "BE";
  }
  // An odd final byte is one more line after a newline, and part of an open line.
  Utf16LineCounter<false> counter;
  counter.add("A\0\n\0\n", 5);
  EXPECT_EQ(counter.lines(), 2u);
}

TEST(TextLineCounter, CountsInTheFormTheFirstBytesAnnounce) {
  struct Row {
    std::string bytes;
    uint64_t lines;
  };
  const std::vector<Row> rows = {
      {"", 0},
      {"\n", 1},
      {"x", 1},
      {"\xFF", 1},
      {"\xFF\xFE", 0},  // just the mark: empty text
      {"\xFE\xFF", 0},
      {"A\nB", 2},
      {"\n\n", 2},
      {"\xFF\n\n", 2},
      {"\xFF\xFE" + encode(u"A\n\x0A0A\n\x0A00", false), 3},
      {"\xFE\xFF" + encode(u"A\n\x0A0A\n\x0A00", true), 3},
      {"\xFE\xFF" + encode(u"A\n", true) + "\n", 2},  // an odd final byte
      // The same bytes without the mark are 8-bit text.
      {encode(u"A\n\x0A0A\n\x0A00", true), 6},
  };
  for (const Row& row : rows) {
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
      TextLineCounter counter;
      for (size_t at = 0; at < row.bytes.size(); at += block) {
        counter.add(row.bytes.data() + at, std::min(block, row.bytes.size() - at));
      }
      EXPECT_EQ(counter.lines(), row.lines) << escaped(row.bytes) << ", blocks of " << block;
    }
  }
}

template <typename Text>
void check_rule(bool big_end) {
  auto u = [&](std::u16string_view units) { return encode(units, big_end); };
  struct Row {
    std::string a, b;
    bool bytes_equal, crlf_equal;
  };
  const std::vector<Row> rows = {
      {u(u"A\n"), u(u"A\n"), true, true},
      {u(u"A\r\n"), u(u"A\n"), false, true},
      {u(u"A\r\n"), u(u"A\r\n"), true, true},
      {u(u"A"), u(u"A\n"), false, false},  // a last line without its newline stays
      {u(u"A"), u(u"A\r\n"), false, false},
      {u(u"A\r"), u(u"A\n"), false, false},
      {u(u"A\n"), u(u"B\n"), false, false},
      {u(u"\n"), u(u"\r\n"), false, true},
      {u(u"\x0A0A"), u(u"\n"), false, false},
      // A line with an odd final byte never ends in a newline, even when its last two
      // bytes look like one.
      {u(u"A") + "X" + u(u"\n"), u(u"A\n"), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Text::lines_equal(row.a, row.b, LineEndRule::kBytes), row.bytes_equal);
    EXPECT_EQ(Text::lines_equal(row.b, row.a, LineEndRule::kBytes), row.bytes_equal);
    EXPECT_EQ(Text::lines_equal(row.a, row.b, LineEndRule::kCrLf), row.crlf_equal);
    EXPECT_EQ(Text::lines_equal(row.b, row.a, LineEndRule::kCrLf), row.crlf_equal);
  }

  struct End {
    std::string line;
    bool needs_crlf;
  };
  const std::vector<End> ends = {
      {u(u"A\n"), true}, {u(u"\n"), true}, {u(u"A\r\n"), false},  {u(u"A"), false},
      {u(u"\r"), false}, {"", false},      {u(u"\x0A0A"), false}, {u(u"A") + "X" + u(u"\n"), false},
  };
  for (const End& end : ends) {
    EXPECT_EQ(Text::needs_crlf_end(end.line, LineEndRule::kCrLf), end.needs_crlf);
    EXPECT_FALSE(Text::needs_crlf_end(end.line, LineEndRule::kBytes));
  }
  EXPECT_EQ(Text::CRLF, u(u"\r\n"));
  EXPECT_EQ(Text::MARK, u(u"\xFEFF"));
}

TEST(Utf16Text, ComparesUnitsAndEndsLinesAsTextModeDoes) {
  check_rule<Utf16LeText>(false);
  check_rule<Utf16BeText>(true);
  EXPECT_EQ(detect_encoding(Utf16LeText::MARK), TextEncoding::kUtf16Le);
  EXPECT_EQ(detect_encoding(Utf16BeText::MARK), TextEncoding::kUtf16Be);
}

}  // namespace

}  // namespace zemra
