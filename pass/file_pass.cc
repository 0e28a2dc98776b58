#include "pass/file_pass.h"

#include <memory>
#include <utility>

#include "pass/output.h"
#include "pass/output_name.h"
#include "pass/parallel_split.h"
#include "pass/pass.h"
#include "pass/split.h"

namespace zemra {

PassResult process_file(const PassRequest& request, FileSystem* fs) {
  const std::string& name = request.name;
  std::unique_ptr<ReadableFile> input;
  if (!fs->open_read(name, &input).is_ok())
    return failed("Failed to open file " + name + "\n", false);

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
      if (split_in_parallel(name, input.get(), fs, map, per_part, request.split_parts, &result)) {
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
  if (!fs->create_output(output_request, *input, &file).is_ok()) {
    return failed("Failed to create file " + output_name + "\n", false);
  }

  Output output;
  PassResult result;
  if (!output.start(std::move(file), output_name)) {
    result = write_failed(output);
    output.discard();
  } else {
    Pass pass(fs, name, input.get(), &output, PartSwitch(per_part, request.split_parts));
    result = pass.run();
    // A replacement is made durable before it takes the input's name, and takes it only
    // while the input is as it was read.
    if (result.message.empty() && !output.finish(replacing)) {
      uint64_t duplicates = result.duplicates;
      result = finish_failed(output, name, replacing);
      result.duplicates = duplicates;
    }
  }
  result.output_created = true;
  return result;
}

}  // namespace zemra
