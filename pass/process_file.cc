#include "pass/process_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "pass/line_count.h"
#include "pass/line_pass.h"
#include "pass/output.h"
#include "pass/output_name.h"
#include "pass/parallel_split.h"
#include "pass/part_switch.h"
#include "pass/read_check.h"
#include "platform/process_limits.h"

namespace zemra {

namespace {

PassResult failed_for(std::string message, const Status& status) {
  PassResult result = failed(std::move(message), false);
  result.shortage = status.is_shortage();
  return result;
}

// What a pass over the input is to make, once the file is open and counted.
struct PassPlan {
  const PassRequest* request;
  uint64_t per_part;
  std::string output_name;  // of the first output
  ReadCheck check;
};

// The parts of a split alone that may wait for its last, each holding its descriptor:
// besides them the part being written and a few spare, so that a low limit on open files
// places parts sooner rather than refusing one that one part after another would make.
size_t parts_that_may_wait() {
  constexpr uint64_t SPARE = 4;
  const uint64_t free = descriptors_free();
  const uint64_t room = free > SPARE ? free - SPARE : 1;
  return static_cast<size_t>(
      std::clamp<uint64_t>(room, 1, static_cast<uint64_t>(OUTPUTS_WAITING_OPEN_MAX)));
}

// Creates the first output and runs the pass into it: each complete output is placed, or
// held in `held` when it is given (`own`: held here, for a split alone, which places them
// in batches). `*retry` tells a failure that a pass which hashes what it reads may not
// meet: the input was watched, and a writer came.
PassResult pass_into(FileSystem* fs, ReadableFile* input, const PassPlan& plan, HeldOutputs* held,
                     bool own, bool* retry) {
  *retry = false;
  const std::string& name = plan.request->name;
  const bool splitting = plan.request->split_parts != 0;
  const bool replacing = plan.check == ReadCheck::kNotCut;
  const std::string& output_name = plan.output_name;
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
    Pass pass(fs, name, input, &output, PartSwitch(plan.per_part, plan.request->split_parts),
              PassStretch{}, plan.check);
    // Alone, a split of many parts places them in batches, each once the input is found as
    // it was read so far: no more wait than may wait without a name, nor than the
    // descriptors left can hold.
    if (own) pass.place_waiting_parts(held, parts_that_may_wait());
    // In place the result is often the input itself: it is written only once it differs.
    if (replacing && input->can_read_at()) {
      output.hold_while_same(input, [&pass] { return pass.output_is_input(); });
    }
    result = pass.run();
    bool as_read = result.message.empty() || pass.input_as_read().is_ok();
    // Parts completed before a failure stay, as made from the input as it was read.
    if (splitting && !as_read) held->clear();
    *retry = plan.check == ReadCheck::kWatched && pass.stopped_by_change();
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

// Counts the lines of a split into `*per_part` and makes its parts side by side where that
// pays: the file's result when they were made so, or when the count failed; nothing when the
// parts are to be made one after another, from the input's start.
std::optional<PassResult> count_and_split(const PassRequest& request, ReadableFile* input,
                                          FileSystem* fs, HeldOutputs* held, bool own,
                                          uint64_t* per_part) {
  const std::string& name = request.name;
  LineMap map;
  Status status = count_lines_per_part(input, request.split_parts, per_part, &map);
  if (!status.is_ok()) return read_failed(name, status);
  if (!parallel_split_pays(map, *per_part, request.split_parts)) return std::nullopt;
  PassResult result;
  if (split_in_parallel(name, input, fs, map, *per_part, request.split_parts, held, &result)) {
    return own ? place_outputs(held, std::move(result), name, false) : result;
  }
  // One part after another, from the start, meets whatever stopped it in order.
  status = input->rewind();
  if (!status.is_ok()) return read_failed(name, status);
  return std::nullopt;
}

// pass_into, and once more from the start, hashing what it reads, when a writer came while
// the watched input was read: the writer may only have added lines, which a pass tells only
// when it hashes.
PassResult pass_with_retry(FileSystem* fs, ReadableFile* input, PassPlan plan, HeldOutputs* held,
                           bool own) {
  bool retry = false;
  PassResult result = pass_into(fs, input, plan, held, own, &retry);
  if (retry && input->rewind().is_ok()) {
    plan.check = ReadCheck::kHashed;
    result = pass_into(fs, input, plan, held, own, &retry);
  }
  return result;
}

// The pass over one file. Each complete output is placed once the input is known to be as
// it was read, or held in `hold` when it is given, which then keeps the input open for them.
PassResult run_file(const PassRequest& request, FileSystem* fs, HeldPass* hold) {
  const std::string& name = request.name;
  std::unique_ptr<ReadableFile> own_input;
  std::unique_ptr<ReadableFile>& input = hold != nullptr ? hold->input : own_input;
  Status opened = fs->open_read(name, &input);
  if (!opened.is_ok()) return failed_for("Failed to open file " + name + "\n", opened);

  bool splitting = request.split_parts != 0;
  bool replacing = !splitting && !request.keep_input;
  // Beside the input, a result is placed only when the input is as it was read; the parts
  // of a split wait until the last is made, so that none is placed from a file that changes
  // under a later one.
  ReadCheck check = replacing        ? ReadCheck::kNotCut
                    : input->watch() ? ReadCheck::kWatched
                                     : ReadCheck::kHashed;
  HeldOutputs own_held;
  HeldOutputs* held = hold != nullptr ? &hold->outputs : splitting ? &own_held : nullptr;
  const bool own = held == &own_held;
  uint64_t per_part = PartSwitch::NEVER;
  if (splitting) {
    std::optional<PassResult> done =
        count_and_split(request, input.get(), fs, held, own, &per_part);
    if (done) return std::move(*done);
  }
  std::string output_name = splitting ? part_name(name, 0) : zem_name(name);
  PassResult result =
      pass_with_retry(fs, input.get(), PassPlan{&request, per_part, output_name, check}, held, own);
  return own ? place_outputs(held, std::move(result), name, false) : result;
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
