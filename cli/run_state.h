// The record of one run: the switches, the file list, the counters and the exit status.

#ifndef ZEMRA_CLI_RUN_STATE_H_
#define ZEMRA_CLI_RUN_STATE_H_

#include <cstdint>
#include <forward_list>
#include <string>

namespace zemra {

// One file named on the command line.
struct FileEntry {
  std::string name;
};

// The record of one run: the switches, the file list and the counters.
struct RunState {
  // Set when an argument that is not a switch is seen.
  bool has_files = false;
  // The status the run ends with: 0, or 1 once a file met a read or write error.
  int exit_status = 0;
  // The files to process, last named first.
  std::forward_list<FileEntry> files;
  // Lines dropped as duplicates, over all files.
  uint64_t duplicates = 0;
  // Input files whose first output file was created, once each however many parts it
  // had: one whose pass failed after that counts too, though its outputs are gone; one that
  // failed before (could not be opened, no output could be made) does not.
  uint64_t files_done = 0;
  // The N of -sN; 0 means no splitting.
  int32_t split_parts = 0;
  // Set by -k: the input stays and the result goes beside it.
  bool keep_input = false;
};

// Resets every field to its start value and empties the file list.
void run_state_init(RunState* state);

// Puts a copy of `name` at the front of the file list, so files are processed in the
// reverse of their order on the command line.
void add_file(RunState* state, std::string name);

}  // namespace zemra

#endif  // ZEMRA_CLI_RUN_STATE_H_
