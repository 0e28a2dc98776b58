#include "pass/line_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pass/byte_buffer.h"
#include "pass/line_count.h"
#include "tests/memory_file_system.h"

namespace zemra {

namespace {

// Where every line starts, from the map of a count in chunks of every size: lines of every
// length, empty ones, and a last one without newline. A line past the LFs counted, or one
// whose LF is gone since the count, is an error.
TEST(FindLineStart, FindsEveryLineOfTheCount) {
  std::string input;
  for (int i = 0; i < 40; ++i) input += std::string(static_cast<size_t>(i % 9), 'x') + "\n";
  input += "last";
  std::vector<uint64_t> starts{0};
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n') starts.push_back(i + 1);
  }
  for (uint64_t chunk : {uint64_t{1}, uint64_t{3}, uint64_t{7}, uint64_t{64}}) {
    for (size_t block : {size_t{1}, size_t{2}, size_t{8}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", block " + std::to_string(block));
      MemoryFileSystem fs;
      fs.files["a"] = input;
      std::unique_ptr<ReadableFile> file;
      ASSERT_TRUE(fs.open_read("a", &file).is_ok());
      ByteBuffer buffer;
      ASSERT_TRUE(buffer.reserve(16));
      uint64_t lines = 0;
      LineMap map;
      ASSERT_TRUE(
          count_lines_in_chunks(file.get(), &buffer, ChunkShape{chunk, block, 2}, &lines, &map)
              .is_ok());
      ASSERT_TRUE(map.by_offset);
      EXPECT_EQ(map.size, input.size());
      for (uint64_t line = 0; line < starts.size(); ++line) {
        uint64_t offset = 0;
        ASSERT_TRUE(find_line_start(file.get(), map, line, &offset).is_ok()) << "line " << line;
        EXPECT_EQ(offset, starts[line]) << "line " << line;
      }
      uint64_t offset = 0;
      EXPECT_FALSE(find_line_start(file.get(), map, starts.size(), &offset).is_ok());
      fs.files["a"] = std::string(input.size(), 'y');
      EXPECT_FALSE(find_line_start(file.get(), map, starts.size() - 1, &offset).is_ok());
    }
  }
}

}  // namespace

}  // namespace zemra
