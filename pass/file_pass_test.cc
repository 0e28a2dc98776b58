/*
 * Runs one pass over an in-memory file, then checks message, files and counters.
 */
#include "pass/file_pass.h"

#include <gtest/gtest.h>

#include "tests/memory_file_system.h"

namespace {

TEST(FilePass, ReplacesInputWithDeduplicatedLines) {
  MemoryFileSystem fs;
  fs.files["a"] = "A\nA\nB\nB\nA\n";
  RunState state;
  PassReport report = process_file(&state, &fs, "a");
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(fs.files["a"], "A\nB\nA\n");
  EXPECT_EQ(fs.files.count("a.zem"), 0u);
  // One A and one B; the last A follows B and stays.
  EXPECT_EQ(state.duplicates, 2u);
  EXPECT_EQ(state.files_done, 1u);
}

}  // namespace
