// A whole run over the in-memory file system, and all it leaves: status, output, files.

#ifndef ZEMRA_TESTS_RUN_OUTCOME_H_
#define ZEMRA_TESTS_RUN_OUTCOME_H_

#include <map>
#include <string>
#include <vector>

#include "cli/run.h"
#include "gtest/gtest.h"
#include "tests/capturing_console.h"
#include "tests/memory_file_system.h"

namespace zemra {

// f0, f1, ...: built by appending, which GCC 12's -Wrestrict does not misread.
inline std::string numbered(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

// What a run left: its status, what it printed, and every file.
struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
};

// Runs `arguments` over `fs` on `workers` and checks that no output was left open.
inline Outcome run_for_outcome(const std::vector<std::string>& arguments, MemoryFileSystem* fs,
                               int workers) {
  CapturingConsole console;
  int status = run(arguments, true, fs, &console, workers);
  EXPECT_EQ(fs->open_outputs, 0);
  return Outcome{status, console.out_text, console.err_text, fs->files};
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_RUN_OUTCOME_H_
