#include "pass/pass_result.h"

#include <utility>

#include "pass/output.h"

namespace zemra {

PassResult failed(std::string message, bool io_error) {
  PassResult result;
  result.message = std::move(message);
  result.io_error = io_error;
  return result;
}

PassResult read_failed(const std::string& name, const Status& status) {
  PassResult result = failed("Failed to read file " + name + ": " + status.reason() + "\n", true);
  result.shortage = status.is_shortage();
  return result;
}

PassResult write_failed(const std::string& name, const Status& status) {
  PassResult result = failed("Failed to write file " + name + ": " + status.reason() + "\n", true);
  result.shortage = status.is_shortage();
  return result;
}

PassResult write_failed(const Output& output) {
  return write_failed(output.name(), output.error());
}

// A complete output that could not be placed: in place the input changed while it was
// read, or the result could not take the input's name, which the message then gives.
PassResult finish_failed(const Output& output, const std::string& name, bool replacing) {
  if (output.source_changed() || output.source_failed()) return read_failed(name, output.error());
  if (replacing && output.placing_failed()) return write_failed(name, output.error());
  return write_failed(output);
}

PassResult place_outputs(HeldOutputs* held, PassResult done, const std::string& name,
                         bool replacing) {
  for (HeldOutput& output : *held) {
    CommitStatus committed = output.file->commit();
    // A replacement is durable once its name is.
    if (committed.status.is_ok() && replacing) committed.status = output.file->sync_directory();
    if (committed.status.is_ok()) continue;
    PassResult result;
    if (committed.source_changed) {
      result = read_failed(name, committed.status);
    } else {
      result = write_failed(replacing ? name : output.name, committed.status);
    }
    result.duplicates = output.duplicates;
    result.output_created = true;
    held->clear();
    return result;
  }
  return done;
}

}  // namespace zemra
