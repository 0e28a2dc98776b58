// UTF-16 text files end to end, in both byte orders: a file that starts with a byte-order
// mark is read in 16-bit units, lines end at U+000A, the mark heads every output, and the
// counts are those of the same text in 8-bit form.

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zemra::e2e {
namespace {

enum class Order { kLittle, kBig };

// The bytes of `units` in one byte order.
std::string encode(std::u16string_view units, Order order) {
  std::string bytes;
  for (char16_t unit : units) {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xFF);
    bytes += order == Order::kBig ? high : low;
    bytes += order == Order::kBig ? low : high;
  }
  return bytes;
}

// A UTF-16 file: the mark, the units, then any `tail` bytes as they are.
std::string utf16_file(std::u16string_view units, Order order, std::string_view tail = "") {
  return encode(u"\xFEFF", order) + encode(units, order) + std::string(tail);
}

// The units a kept text comes out as: under ZEMRA_LINE_ENDS=crlf every bare U+000A gets
// U+000D before it.
std::u16string out16(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (crlf_line_ends() && text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) out += u'\r';
    out += text[i];
  }
  return out;
}

// A text and what the pass makes of it; `tail` is raw bytes after the units (an odd
// final byte) and stays as it is.
struct Shape {
  std::string title;
  std::u16string input;
  std::u16string output;  // as written with LF ends
  int duplicates;
  std::string tail = "";
  bool posix_only = false;
};

std::vector<Shape> shapes() {
  std::vector<Shape> list = {
      {"RunsShrinkToFirstLine", u"A\nA\nB\nB\nA\n", u"A\nB\nA\n", 2},
      {"NoDuplicates", u"A\nB\nA\n", u"A\nB\nA\n", 0},
      // The mark does not make the first line differ from the second.
      {"FirstLineEqualsSecond", u"A\nA\n", u"A\n", 1},
      {"CrLfLines", u"A\r\nA\r\nB\r\nB\r\n", u"A\r\nB\r\n", 2},
      {"FinalLineWithoutNewline", u"A\nB\nB", u"A\nB\nB", 0},
      {"DuplicateBeforeFinalLine", u"A\nA\nA", u"A\nA", 1},
      {"JustTheMark", u"", u"", 0},
      {"EmptyLines", u"\n\n\nA\n\n", u"\nA\n\n", 2},
      {"NonAscii", u"Grüße\nGrüße\n日本\n\U0001F600\n\U0001F600\n", u"Grüße\n日本\n\U0001F600\n",
       2},
      // Characters whose bytes include 0x0A and 0x00 but that are not U+000A: no line
      // ends in them, and no CR goes inside them.
      {"LfBytesInOtherCharacters", u"\x0A0A\x0A00\n\x0A0A\x0A00\n\x410A\x0A41\n",
       u"\x0A0A\x0A00\n\x410A\x0A41\n", 1},
      {"NulUnitsCompared", std::u16string(u"A\0B\nA\0B\nA\0C\n", 12),
       std::u16string(u"A\0B\nA\0C\n", 8), 1},
      // An odd final byte is data: one more line, kept as it is.
      {"OddFinalByte", u"A\nA\n", u"A\n", 1, "B"},
      {"OddFinalLfByte", u"A\nA\n", u"A\n", 1, "\n"},
      {"OddFinalByteEndsOpenLine", u"A\nA", u"A\nA", 0, "\n"},
  };
  if (crlf_line_ends()) {
    // Text mode: U+000D U+000A and U+000A end the same line.
    list.push_back({"CrLfAndLfAreOneLine", u"A\r\nA\nA\r\n", u"A\r\n", 2});
  } else {
    list.push_back({"CrLfAndLfDiffer", u"A\r\nA\nA\r\nA\r\n", u"A\r\nA\nA\r\n", 1, "", true});
  }
  return list;
}

std::vector<Case> pass_cases() {
  std::vector<Case> cases;
  for (Order order : {Order::kLittle, Order::kBig}) {
    const std::string prefix = order == Order::kBig ? "Be" : "Le";
    for (const Shape& s : shapes()) {
      std::string input = utf16_file(s.input, order, s.tail);
      std::string output = utf16_file(out16(s.output), order, s.tail);
      cases.push_back({.title = prefix + "InPlace" + s.title,
                       .before = {{"f", input}},
                       .arguments = {"f"},
                       .out = summary(1, s.duplicates),
                       .after = {{"f", output}},
                       .posix_only = s.posix_only});
      cases.push_back({.title = prefix + "Kept" + s.title,
                       .before = {{"f", input}},
                       .arguments = {"-k", "f"},
                       .out = summary(1, s.duplicates),
                       .after = {{"f", input}, {"f.zem", output}},
                       .posix_only = s.posix_only});
    }
  }
  return cases;
}

class Utf16Pass : public ::testing::TestWithParam<Case> {};
TEST_P(Utf16Pass, ReadsUnitsAndKeepsTheMark) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Utf16, Utf16Pass, ::testing::ValuesIn(pass_cases()), CaseTitle());

// -sN counts UTF-16 lines, and every part is a UTF-16 text file of its own, headed by the
// mark.
std::vector<Case> split_cases() {
  // Four lines whose units hold nine 0x0A bytes: counted as bytes they would make L 4.
  const std::u16string lf_bytes = u"\x0A0A\x0A0A\n\x0A0A\n\x0A0A\x0A0A\n\x0A0A\n";
  std::vector<Case> cases;
  for (Order order : {Order::kLittle, Order::kBig}) {
    const std::string prefix = order == Order::kBig ? "Be" : "Le";
    auto file = [&](std::u16string_view units) { return utf16_file(units, order); };
    auto part = [&](std::u16string_view units) { return utf16_file(out16(units), order); };
    std::vector<Case> list = {
        {.title = "FourLinesInTwo",
         .before = {{"f", file(u"A\nB\nC\nD\n")}},
         .arguments = {"-s2", "f"},
         .out = summary(1, 0, 2),
         .after = {{"f", file(u"A\nB\nC\nD\n")},
                   {"f.0", part(u"A\nB\n")},
                   {"f.1", part(u"C\nD\n")}}},
        {.title = "CountsUnitsNotBytes",
         .before = {{"f", file(lf_bytes)}},
         .arguments = {"-s2", "f"},
         .out = summary(1, 0, 2),
         .after = {{"f", file(lf_bytes)},
                   {"f.0", part(u"\x0A0A\x0A0A\n\x0A0A\n")},
                   {"f.1", part(u"\x0A0A\x0A0A\n\x0A0A\n")}}},
        // Part 1 had only duplicates: it holds just the mark.
        {.title = "DuplicatesAcrossParts",
         .before = {{"f", file(u"A\r\nA\r\nA\r\nB\r\n")}},
         .arguments = {"-s4", "f"},
         .out = summary(1, 2, 4),
         .after = {{"f", file(u"A\r\nA\r\nA\r\nB\r\n")},
                   {"f.0", part(u"A\r\n")},
                   {"f.1", part(u"")},
                   {"f.2", part(u"B\r\n")}}},
        {.title = "FinalLineWithoutNewline",
         .before = {{"f", file(u"A\nB\nC")}},
         .arguments = {"-s2", "f"},
         .out = summary(1, 0, 2),
         .after = {{"f", file(u"A\nB\nC")}, {"f.0", part(u"A\n")}, {"f.1", part(u"B\nC")}}},
        {.title = "JustTheMark",
         .before = {{"f", file(u"")}},
         .arguments = {"-s2", "f"},
         .out = summary(1, 0, 2),
         .after = {{"f", file(u"")}, {"f.0", part(u"")}}},
    };
    for (Case& c : list) {
      c.title = prefix + c.title;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

class Utf16Split : public ::testing::TestWithParam<Case> {};
TEST_P(Utf16Split, CountsUnitsAndMarksEveryPart) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Utf16, Utf16Split, ::testing::ValuesIn(split_cases()), CaseTitle());

std::vector<Case> mixed_cases() {
  const std::string le = utf16_file(u"A\nA\n", Order::kLittle);
  return {
      // A UTF-16 file and an 8-bit one in one run: each is read in its own form, and the
      // counts add up.
      {.title = "WithAn8BitFile",
       .before = {{"a", le}, {"b", "B\nB\n"}},
       .arguments = {"a", "b"},
       .out = summary(2, 2),
       .after = {{"a", utf16_file(out16(u"A\n"), Order::kLittle)}, {"b", out_text("B\n")}}},
      // Only the two whole marks make UTF-16; a lone FF or FE byte is 8-bit text.
      {.title = "LoneMarkByteIs8Bit",
       .before = {{"a", "\xFF\n\xFF\n"}, {"b", "\xFE"}},
       .arguments = {"a", "b"},
       .out = summary(2, 1),
       .after = {{"a", out_text("\xFF\n")}, {"b", "\xFE"}}},
  };
}

class Utf16Mixed : public ::testing::TestWithParam<Case> {};
TEST_P(Utf16Mixed, EachFileInItsOwnForm) {
  check_case(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Utf16, Utf16Mixed, ::testing::ValuesIn(mixed_cases()), CaseTitle());

// Several MiB of short lines, CR LF and LF, in runs of duplicates, so that the read blocks
// end at every kind of place: inside a line, between U+000D and U+000A, after a newline.
TEST(Utf16, LinesAcrossReadBlocks) {
  for (Order order : {Order::kLittle, Order::kBig}) {
    std::u16string input;
    std::u16string output;
    int duplicates = 0;
    for (size_t i = 0; input.size() < (size_t{3} << 20); ++i) {
      std::u16string line(i % 61, static_cast<char16_t>(u'a' + i % 26));
      line += i % 3 == 0 ? u"\r\n" : u"\n";
      size_t copies = 1 + i % 3;
      for (size_t c = 0; c < copies; ++c) input += line;
      output += line;
      duplicates += static_cast<int>(copies - 1);
    }
    SCOPED_TRACE(order == Order::kBig ? "big-endian" : "little-endian");
    check_case(
        {.title = "LinesAcrossReadBlocks",
         .before = {{"f", utf16_file(input, order)}},
         .arguments = {"-k", "f"},
         .out = summary(1, duplicates),
         .after = {{"f", utf16_file(input, order)}, {"f.zem", utf16_file(out16(output), order)}}});
  }
}

}  // namespace
}  // namespace zemra::e2e
