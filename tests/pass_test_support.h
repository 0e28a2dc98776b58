// Helpers for tests of the pass: running it and checking what it left.

#ifndef ZEMRA_TESTS_PASS_TEST_SUPPORT_H_
#define ZEMRA_TESTS_PASS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pass/process_file.h"
#include "tests/faulty_file_system.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"

namespace zemra {

// Runs the pass over `name` in `mode` and checks that it left no output open, which
// every pass must ensure whatever happened.
inline PassResult run_pass(FaultyFileSystem* fs, const PassMode& mode = {},
                           const std::string& name = "a") {
  PassResult result = process_file(PassRequest{name, mode.keep_input, mode.split_parts}, fs);
  EXPECT_EQ(fs->open_outputs, 0) << "an output was left open";
  return result;
}

// Bytes where LFs stand at irregular distances, so that they fall on every offset
// within a 64-byte block and some blocks hold none.
inline std::string pattern(size_t size) {
  std::string bytes(size, 'x');
  size_t gap = 1;
  for (size_t i = 0; i < size; i += gap, gap = gap % 97 + 3) bytes[i] = '\n';
  return bytes;
}

// The numbers `first`, `first` + 1, ..., `count` of them, one a line.
inline std::string numbered_lines(size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) text += std::to_string(i) + "\n";
  return text;
}

// The position of `entry` in the file system's log, or -1.
inline long log_index(const FaultyFileSystem& fs, const std::string& entry) {
  auto it = std::find(fs.log.begin(), fs.log.end(), entry);
  return it == fs.log.end() ? -1 : static_cast<long>(it - fs.log.begin());
}

inline bool log_has_prefix(const FaultyFileSystem& fs, const std::string& prefix) {
  return std::any_of(fs.log.begin(), fs.log.end(),
                     [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_PASS_TEST_SUPPORT_H_
