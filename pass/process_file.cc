#include "pass/process_file.h"

#include <memory>
#include <utility>

#include "pass/line_count.h"
#include "pass/line_pass.h"
#include "pass/output.h"
#include "pass/output_name.h"
#include "pass/parallel_split.h"
#include "pass/part_switch.h"

namespace zemra {

namespace {

PassResult failed_for(std::string message, const Status& status) {
  PassResult result = failed(std::move(message), false);
  result.shortage = status.is_shortage();
  return result;
}

// The pass over one file. Each complete output is placed at once, or held in `held` when
// it is given, which then keeps the input open for them.
PassResult run_file(const PassRequest& request, FileSystem* fs, HeldPass* hold) {
  const std::string& name = request.name;
  std::unique_ptr<ReadableFile> own_input;
  std::unique_ptr<ReadableFile>& input = hold != nullptr ? hold->input : own_input;
  HeldOutputs* held = hold != nullptr ? &hold->outputs : nullptr;
  Status opened = fs->open_read(name, &input);
  if (!opened.is_ok()) return failed_for("Failed to open file " + name + "\n", opened);

  bool splitting = request.split_parts != 0;
  bool replacing = !splitting && !request.keep_input;
  uint64_t per_part = PartSwitch::NEVER;
  std::string output_name;
  if (splitting) {
    LineMap map;
    Status status = count_lines_per_part(input.get(), request.split_parts, &per_part, &map);
    if (!status.is_ok()) return read_failed(name, status);
    if (parallel_split_pays(map, per_part, request.split_parts)) {
      PassResult result;
      if (split_in_parallel(name, input.get(), fs, map, per_part, request.split_parts, held,
                            &result)) {
        return result;
      }
      // One part after another, from the start, meets whatever stopped it in order.
      status = input->rewind();
      if (!status.is_ok()) return read_failed(name, status);
    }
    output_name = part_name(name, 0);
  } else {
    output_name = zem_name(name);
  }

  // In place the result takes the input's own name; its fit is judged by the name it
  // would have beside the input, which also names it in messages until it is placed.
  std::unique_ptr<WritableFile> file;
  OutputRequest output_request{replacing ? name : output_name, output_name,
                               replacing ? CreateMode::kReplacement : CreateMode::kBeside};
  Status created = fs->create_output(output_request, *input, &file);
  if (!created.is_ok()) return failed_for("Failed to create file " + output_name + "\n", created);

  Output output;
  output.hold_into(held);
  PassResult result;
  if (!output.start(std::move(file), output_name)) {
    result = write_failed(output);
    output.discard();
  } else {
    Pass pass(fs, name, input.get(), &output, PartSwitch(per_part, request.split_parts));
    // In place the result is often the input itself: it is written only once it differs.
    if (replacing && input->can_read_at()) {
      output.hold_while_same(input.get(), [&pass] { return pass.output_is_input(); });
    }
    result = pass.run();
    if (result.message.empty() && replacing && result.duplicates == 0 &&
        !pass.rewrote_line_ends()) {
      // The result is the input byte for byte: the input stays as it is, with its inode,
      // its other links, its times and attributes, and nothing is synced. A write that
      // failed on the way is told as it would be had it come to light before the end.
      if (!output.settle()) result = write_failed(output);
      output.discard();
    } else if (result.message.empty() && !output.finish(replacing, result.duplicates)) {
      // A replacement is made durable before it takes the input's name, and takes it
      // only while the input is as it was read.
      uint64_t duplicates = result.duplicates;
      result = finish_failed(output, name, replacing);
      result.duplicates = duplicates;
    }
  }
  result.output_created = true;
  return result;
}

}  // namespace

PassResult process_file(const PassRequest& request, FileSystem* fs) {
  return run_file(request, fs, nullptr);
}

HeldPass process_file_held(const PassRequest& request, FileSystem* fs) {
  HeldPass pass;
  pass.result = run_file(request, fs, &pass);
  pass.name = request.name;
  pass.replacing = request.split_parts == 0 && !request.keep_input;
  return pass;
}

PassResult place_held(HeldPass* pass) {
  return place_outputs(&pass->outputs, std::move(pass->result), pass->name, pass->replacing);
}

}  // namespace zemra
