/*
 * Starts a run's record afresh and builds its file list by prepending names.
 */
#include "cli/run_state.h"

#include <utility>

namespace zemra {

void run_state_init(RunState* state) {
  *state = RunState();
}

void add_file(RunState* state, std::string name) {
  state->has_files = true;
  state->files.push_front(FileEntry{std::move(name)});
}

}  // namespace zemra
