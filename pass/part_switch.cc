/*
 * Completes one part before creating the next, so a failed create leaves the earlier part whole.
 */
#include "pass/part_switch.h"

#include <memory>
#include <utility>

#include "pass/output_name.h"

namespace zemra {

bool PartSwitch::open_next(Output* output, FileSystem* fs, const std::string& name,
                           const ReadableFile& input, uint64_t duplicates) {
  if (!output->finish(false, duplicates)) return false;
  ++index_;
  count_ = 0;
  if (index_ == last_index_) per_part_ = NEVER;
  std::string next = part_name(name, index_);
  std::unique_ptr<WritableFile> file;
  Status created = fs->create_output(OutputRequest{next, next, CreateMode::kBeside}, input, &file);
  if (!created.is_ok()) {
    create_failed_ = true;
    create_shortage_ = created.is_shortage();
    return false;
  }
  return output->start(std::move(file), std::move(next));
}

}  // namespace zemra
