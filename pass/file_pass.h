#ifndef ZEMRA_PASS_FILE_PASS_H_
#define ZEMRA_PASS_FILE_PASS_H_

#include <cstddef>
#include <string>

#include "cli/run_state.h"
#include "platform/file_system.h"

// What one file's pass has to tell: the message for standard error (empty when all went
// well), and whether it was a read or write error, which makes the run end with status 1.
struct PassReport {
  std::string message;
  bool io_error = false;
};

// Bytes asked of the input in one read. The fuzz build makes it small, so that short
// inputs reach the refill and long-line paths.
#ifndef ZEMRA_READ_BLOCK_SIZE
#define ZEMRA_READ_BLOCK_SIZE (size_t{1} << 20)
#endif
constexpr size_t READ_BLOCK_SIZE = ZEMRA_READ_BLOCK_SIZE;

// Removes consecutive duplicate lines from the file `name`. Without splitting the result
// replaces the input in one rename (or, with keep_input, stays beside it as name.zem);
// with split_parts it goes into the parts name.0, name.1, ... and the input stays.
// Adds to state->files_done once the first output exists and to state->duplicates for
// every line dropped.
//
// On failure the input is left as it was. An output that a read or write error left
// incomplete is removed; parts completed before it stay.
PassReport process_file(RunState* state, FileSystem* fs, const std::string& name);

#endif  // ZEMRA_PASS_FILE_PASS_H_
