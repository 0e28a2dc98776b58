#include "pass/newline_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "pass/line_rule.h"
#include "tests/pass_test_support.h"

namespace zemra {

namespace {

// Positions count from the start of `bytes`, not from `from`, to match `lf - bytes.data()` in the
// finder test.
std::vector<size_t> lf_positions(const std::string& bytes, size_t from, size_t to) {
  std::vector<size_t> found;
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] == '\n') found.push_back(i);
  }
  return found;
}

TEST(NewlineFinder, GivesEveryLfInOrderAndNoneBeyondTheEnd) {
  // LFs lie past every end used, so reading beyond the end would show.
  const std::string bytes = pattern(600);
  for (size_t from = 0; from < 70; ++from) {
    for (size_t to = from; to <= 400; to += 7) {
      ByteText::Finder finder;
      finder.reset(bytes.data() + from, bytes.data() + to);
      std::vector<size_t> found;
      while (const char* lf = finder.next())
        found.push_back(static_cast<size_t>(lf - bytes.data()));
      EXPECT_EQ(found, lf_positions(bytes, from, to)) << "from " << from << " to " << to;
      EXPECT_EQ(finder.next(), nullptr);
    }
  }
}

TEST(NewlineFinder, BlocksWithoutLfAndAllLf) {
  const std::string none(300, 'a');
  ByteText::Finder finder;
  finder.reset(none.data(), none.data() + none.size());
  EXPECT_EQ(finder.next(), nullptr);

  const std::string all(130, '\n');
  finder.reset(all.data() + 1, all.data() + all.size());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(finder.next(), all.data() + i);
  EXPECT_EQ(finder.next(), nullptr);
}

TEST(CountNewlines, MatchesAPlainCount) {
  // Sizes around the 16- and 64-byte steps and the 255-step runs of byte counters.
  const std::string mixed = pattern(3 * 255 * 64 + 50);
  const std::string all(3 * 255 * 64 + 50, '\n');
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 140; ++size) sizes.push_back(size);
  for (size_t base :
       {size_t{255 * 16}, size_t{2 * 255 * 16}, size_t{255 * 64}, size_t{2 * 255 * 64}}) {
    for (size_t size = base - 17; size <= base + 17; ++size) sizes.push_back(size);
  }
  sizes.push_back(all.size());
  for (size_t size : sizes) {
    for (size_t from : {size_t{0}, size_t{3}}) {
      if (from + size > all.size()) continue;
      EXPECT_EQ(ByteText::count_line_ends(all.data() + from, size), size) << size;
      EXPECT_EQ(ByteText::count_line_ends(mixed.data() + from, size),
                lf_positions(mixed, from, from + size).size())
          << "from " << from << " size " << size;
    }
  }
}

// The masks and the count take the byte they look for from their caller, and a short block
// is padded with a byte that is not it: no byte past the end shows, whichever it is.
template <char BYTE>
void expect_only_bytes_given(const std::string& bytes) {
  for (size_t size = 0; size < 64 && size <= bytes.size(); ++size) {
    uint64_t expected = 0;
    for (size_t i = 0; i < size; ++i) expected |= static_cast<uint64_t>(bytes[i] == BYTE) << i;
    EXPECT_EQ(byte_mask_short<BYTE>(bytes.data(), size), expected)
        << "byte " << int{BYTE} << " size " << size;
    EXPECT_EQ(count_bytes<BYTE>(bytes.data(), size),
              static_cast<uint64_t>(std::popcount(expected)));
  }
}

TEST(ByteMask, ShortBlocksShowNoPadding) {
  // Each byte sought stands among others, and fills a whole block of its own.
  constexpr char PAD = NOT_BYTE<ByteText::LINE_END>;
  const std::string mixed = std::string("a\n\0b\n\0\0c", 8) + std::string(60, PAD) + "\n";
  const std::string zeros(64, '\0');
  const std::string line_ends(64, ByteText::LINE_END);
  const std::string pads(64, PAD);
  for (const std::string* bytes : {&mixed, &zeros, &line_ends, &pads}) {
    expect_only_bytes_given<ByteText::LINE_END>(*bytes);
    expect_only_bytes_given<'\0'>(*bytes);
    expect_only_bytes_given<PAD>(*bytes);
  }
}

}  // namespace

}  // namespace zemra
