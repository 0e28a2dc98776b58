// What one file's pass found, and the results of a pass that failed: its message, the kind of
// failure, and the outputs still to take their names.

#ifndef ZEMRA_PASS_PASS_RESULT_H_
#define ZEMRA_PASS_PASS_RESULT_H_

#include <cstdint>
#include <string>

#include "pass/held_output.h"
#include "platform/file_system.h"

namespace zemra {

class Output;

// What one file's pass found.
struct PassResult {
  // The message for standard error; empty when all went well.
  std::string message;
  // The failure was a read or write error, which makes the run end with status 1.
  bool io_error = false;
  // The first output file was created, so the file counts among the files done.
  bool output_created = false;
  // Lines dropped as duplicates, up to where the pass stopped when it failed.
  uint64_t duplicates = 0;
  // The failure was for want of something the processes of the machine share (space,
  // quota, descriptors, memory): work done beside the pass may have caused it.
  bool shortage = false;
};

// The results of a failed pass: the message for standard error and whether it is an
// I/O error.
PassResult failed(std::string message, bool io_error);
PassResult read_failed(const std::string& name, const Status& status);
PassResult write_failed(const std::string& name, const Status& status);
PassResult write_failed(const Output& output);
// A complete output that could not be placed: in place the input changed while it was
// read, or the result could not take the input's name, which the message then gives.
PassResult finish_failed(const Output& output, const std::string& name, bool replacing);

// Gives `held` their names in order and returns `done`, the result of the pass that made
// them; a replacement's name is made durable as it is given. At the first that cannot take its
// name, the rest go and the result is that failure's, with the lines dropped up to that output's
// end: in place (`replacing`) the failure of the input `name`. Placed, the outputs stay in
// `held` until the caller lets them go: each may keep the file it replaced open, so that the
// freeing of that file happens then, not within the placing.
PassResult place_outputs(HeldOutputs* held, PassResult done, const std::string& name,
                         bool replacing);

}  // namespace zemra

#endif  // ZEMRA_PASS_PASS_RESULT_H_
