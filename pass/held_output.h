// Outputs complete and closed that wait for their turn to take their names.

#ifndef ZEMRA_PASS_HELD_OUTPUT_H_
#define ZEMRA_PASS_HELD_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace zemra {

// An output complete and closed, waiting to take its name. Its temporary goes with it
// when it never does.
struct HeldOutput {
  std::unique_ptr<WritableFile> file;
  std::string name;         // the output's name in messages
  uint64_t duplicates = 0;  // the lines the pass had dropped when it was complete
};

// The outputs of one pass, in the order they take their names.
using HeldOutputs = std::vector<HeldOutput>;

}  // namespace zemra

#endif  // ZEMRA_PASS_HELD_OUTPUT_H_
