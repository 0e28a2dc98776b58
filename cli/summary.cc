/*
 * Builds the closing text from the run's counters and leaves printing to the caller.
 */
#include "cli/summary.h"

#include "cli/run_state.h"

namespace zemra {

std::string summary_text(const RunState& state) {
  std::string text = "Uniqe'd " + std::to_string(state.files_done) + " files, found " +
                     std::to_string(state.duplicates) + " duplicates.\n";
  // Zero means no splitting, so the text stays one line.
  if (state.split_parts != 0) {
    text += "Splitted them into " + std::to_string(state.split_parts) + " files.\n";
  }
  return text;
}

}  // namespace zemra
