// The pass over one file, from its open to its outputs placed: the request and the result the
// caller sees.

#ifndef ZEMRA_PASS_PROCESS_FILE_H_
#define ZEMRA_PASS_PROCESS_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "pass/held_output.h"
#include "pass/pass_result.h"
#include "platform/file_system.h"

namespace zemra {

// What the pass is asked to do with one file.
struct PassRequest {
  std::string name;
  // The input stays and the result goes beside it as name.zem (-k).
  bool keep_input = false;
  // The N of -sN; 0 means no splitting.
  int32_t split_parts = 0;
};

// A pass whose outputs are complete but have not taken their names: the file's result
// once they have.
struct HeldPass {
  PassResult result;
  // The input the outputs were made from, open for as long as they are (declared first,
  // so that it ends last).
  std::unique_ptr<ReadableFile> input;
  HeldOutputs outputs;  // in the order they take their names
  std::string name;     // the input's
  bool replacing = false;
};

// Removes consecutive duplicate lines from the file `request.name`. Every output is
// written to a temporary and takes its final name in one rename once complete: without
// splitting the result replaces the input (or, with keep_input, stays beside it as
// name.zem); with split_parts it goes into the parts name.0, name.1, ... and the input
// stays. In place, an input that changed while it was read is not replaced ("File
// changed while it was read", a read error); beside it, a result is placed only when the
// input is as it was read, or only grew by whole lines (see ReadCheck), and the parts of a
// split wait for the last (in batches of OUTPUTS_WAITING_OPEN_MAX when they are more).
//
// On failure the input is left as it was and no incomplete output takes a name; parts
// completed before it stay.
PassResult process_file(const PassRequest& request, FileSystem* fs);

// process_file up to the last step: every output it would place is complete and held,
// none has its name, and the input is as it was. The held outputs go with the object
// when they are not placed.
HeldPass process_file_held(const PassRequest& request, FileSystem* fs);

// Gives the held outputs their names in order, up to the first that cannot take its own,
// and returns the file's result: process_file's for the same file. The placed outputs
// stay in `pass->outputs`, each keeping the file it replaced (freed when they go), for the
// caller to let go of where freeing it costs least.
PassResult place_held(HeldPass* pass);

}  // namespace zemra

#endif  // ZEMRA_PASS_PROCESS_FILE_H_
