#include "pass/newline_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass/file_pass.h"
#include "pass/line_reader.h"
#include "pass/split.h"
#include "tests/memory_file_system.h"

namespace {

// Bytes where LFs stand at irregular distances, so that they fall on every offset
// within a 64-byte block and some blocks hold none.
std::string pattern(size_t size) {
  std::string bytes(size, 'x');
  size_t gap = 1;
  for (size_t i = 0; i < size; i += gap, gap = gap % 97 + 3) bytes[i] = '\n';
  return bytes;
}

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
      NewlineFinder finder;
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
  NewlineFinder finder;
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
      EXPECT_EQ(count_newlines(all.data() + from, size), size) << size;
      EXPECT_EQ(count_newlines(mixed.data() + from, size),
                lf_positions(mixed, from, from + size).size())
          << "from " << from << " size " << size;
    }
  }
}

TEST(CountLines, CountsLinesWhateverTheReadSizes) {
  struct Case {
    std::string text;
    uint64_t lines;
  };
  const std::string big = pattern(5000);
  const std::vector<Case> cases = {
      {"", 0},
      {"\n", 1},
      {"A", 1},
      {"A\nB", 2},
      {"A\nB\n", 2},
      {big, lf_positions(big, 0, big.size()).size() + 1},
      {big + "\n", lf_positions(big, 0, big.size()).size() + 1},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, SIZE_MAX}) {
      for (size_t capacity : {size_t{16}, size_t{200}, size_t{4096}}) {
        MemoryFileSystem fs;
        fs.files["f"] = c.text;
        fs.read_chunk = chunk;
        std::unique_ptr<ReadableFile> file;
        ASSERT_TRUE(fs.open_read("f", &file).is_ok());
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.reserve(capacity));
        uint64_t lines = 0;
        ASSERT_TRUE(count_lines(file.get(), &buffer, &lines).is_ok());
        EXPECT_EQ(lines, c.lines) << "size " << c.text.size() << " chunk " << chunk << " capacity "
                                  << capacity;
      }
    }
  }
}

// The pass's result by the plain definition: a line is dropped when it equals the line
// written just before it.
std::string without_repeats(const std::string& text) {
  std::string result;
  std::string last;
  bool have_last = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    std::string line = text.substr(pos, end - pos);
    if (!have_last || line != last) result += line;
    last = line;
    have_last = true;
    pos = end;
  }
  return result;
}

TEST(FilePassScan, LongLinesAndRepeatsAcrossRefillsOfEveryShape) {
  // Lines longer than a read block make the buffer grow; the odd read sizes put line
  // ends and refills at every kind of offset.
  const std::string long_a(READ_BLOCK_SIZE * 2 + 123, 'a');
  const std::string long_b(READ_BLOCK_SIZE + 1, 'b');
  std::string text;
  for (int i = 0; i < 3; ++i) {
    text += pattern(3000 + static_cast<size_t>(i));
    text += "\nrepeat\nrepeat\n" + long_a + "\n" + long_a + "\n" + long_b + "\nshort\nshort";
    text += "\n" + long_b + "\n";
  }
  text += long_a;  // no final LF
  const std::string expected = without_repeats(text);
  auto line_count = [](const std::string& t) {
    return lf_positions(t, 0, t.size()).size() + (t.empty() || t.back() == '\n' ? 0 : 1);
  };
  const uint64_t dropped = line_count(text) - line_count(expected);
  ASSERT_GT(dropped, 0u);
  for (size_t chunk : {size_t{4093}, size_t{65536 + 17}, READ_BLOCK_SIZE - 1, SIZE_MAX}) {
    MemoryFileSystem fs;
    fs.files["f"] = text;
    fs.read_chunk = chunk;
    PassResult report = process_file(PassRequest{"f", true}, &fs);
    EXPECT_EQ(report.message, "");
    EXPECT_TRUE(fs.files["f.zem"] == expected) << "chunk " << chunk;
    EXPECT_EQ(report.duplicates, dropped);
    EXPECT_TRUE(fs.files["f"] == text);
  }
}

}  // namespace
