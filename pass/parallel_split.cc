#include "pass/parallel_split.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "pass/line_count.h"
#include "pass/line_map.h"
#include "pass/line_pass.h"
#include "pass/ordered_window.h"
#include "pass/output.h"
#include "pass/output_name.h"
#include "pass/part_switch.h"
#include "pass/thread_pool.h"
#include "platform/test_seams.h"

namespace zemra {

namespace {

constexpr uint64_t TO_THE_END = std::numeric_limits<uint64_t>::max();

// The bytes of the input from `from` to `end` (TO_THE_END: to the end of input), seen as
// a file of their own. It reads by offset, so that several stretches are read at once.
class Stretch : public ReadableFile {
 public:
  Stretch(ReadableFile* input, uint64_t from, uint64_t end)
      : input_(input), from_(from), size_(end == TO_THE_END ? TO_THE_END - from : end - from) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    Status status = read_at(position_, buffer, capacity, got);
    position_ += *got;
    return status;
  }
  Status rewind() override {
    position_ = 0;
    return Status::ok();
  }
  bool can_read_at() const override { return true; }
  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (offset >= size_) return Status::ok();
    size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    return input_->read_at(from_ + offset, buffer, size, got);
  }

  // The bytes read() handed out.
  uint64_t position() const { return position_; }

 private:
  ReadableFile* input_;
  uint64_t from_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// What the threads of one split share.
struct SplitJob {
  SplitJob(const std::string& name, ReadableFile* input, FileSystem* fs, const LineMap& map,
           uint64_t lines_per_part, int32_t split_parts)
      : name(name),
        input(input),
        fs(fs),
        map(map),
        split_parts(split_parts),
        first_lines(part_first_lines(map.lines, lines_per_part, split_parts)),
        made(first_lines.size()) {}

  const std::string name;
  ReadableFile* input;  // the caller's, which outlives the split
  FileSystem* fs;
  const LineMap map;
  int32_t split_parts;
  std::vector<uint64_t> first_lines;
  HeldOutputs made;  // each part's by its maker until the batch is waited for
};

// Makes part `index` into `output`, which one thread uses for all the parts it makes.
// False on any failure; the part's temporary is then gone.
bool make_part(SplitJob* job, size_t index, Output* output) {
  bool last = index + 1 == job->first_lines.size();
  uint64_t first = job->first_lines[index];
  // Every part but the first starts with the line before its own, to compare with.
  uint64_t from = 0;
  uint64_t end = TO_THE_END;
  if (!find_line_start(job->input, job->map, first == 0 ? 0 : first - 1, &from).is_ok() ||
      (!last &&
       !find_line_start(job->input, job->map, job->first_lines[index + 1], &end).is_ok())) {
    return false;
  }
  std::string part = part_name(job->name, index);
  std::unique_ptr<WritableFile> file;
  OutputRequest request{part, part, CreateMode::kBeside};
  if (!job->fs->create_output(request, *job->input, &file).is_ok()) return false;
  if (!output->start(std::move(file), std::move(part))) {
    output->discard();
    return false;
  }
  Stretch stretch(job->input, from, end);
  Pass pass(job->fs, job->name, &stretch, output, PartSwitch(PartSwitch::NEVER, job->split_parts),
            PassStretch{index != 0, false});
  PassResult result = pass.run();
  // A stretch that ended early was cut short by a file that shrank since the count.
  uint64_t expected = last ? job->map.size - std::min(from, job->map.size) : end - from;
  if (!result.message.empty() || stretch.position() < expected) {
    output->discard();
    return false;
  }
  if (!output->complete(false)) return false;
  job->made[index] = HeldOutput{output->take_file(), output->name(), result.duplicates};
  return true;
}

// Makes the parts of the batch from `from` that `batch` hands out; a part that fails stops
// the others from starting one more.
void make_parts(SplitJob* job, size_t from, OrderedWindow* batch) {
  Output output;
  for (size_t index = 0; batch->claim(&index);) {
    if (!make_part(job, from + index, &output)) batch->stop();
    batch->finish(index);
  }
}

// The parts from `from` to `end` in order, each with the lines dropped up to its end,
// counted on from `before`; the file's result once they have their names.
PassResult hold_parts(SplitJob* job, size_t from, size_t end, const PassResult& before,
                      HeldOutputs* held) {
  PassResult result = before;
  result.output_created = true;
  for (size_t index = from; index < end; ++index) {
    HeldOutput& part = job->made[index];
    result.duplicates += part.duplicates;
    part.duplicates = result.duplicates;
    held->push_back(std::move(part));
  }
  return result;
}

// Makes the parts from `from` to `end` on the helpers and this thread. False when one
// failed or the file was cut below what the stretches read.
bool make_batch(SplitJob* job, size_t from, size_t end, std::vector<Lane>* helpers) {
  // Every part is settled once all are made, unless one failed.
  OrderedWindow batch(WindowRules{end - from});
  for (Lane& lane : *helpers) lane.run([&] { make_parts(job, from, &batch); });
  make_parts(job, from, &batch);
  for (Lane& lane : *helpers) lane.wait();
  // A file changed since its open in any way fails it too: one part after another, reading
  // it in order, tells lines appended to it from a rewrite, and reports the rewrite.
  InputLook look;
  return batch.settled() == end - from && job->input->look(&look).is_ok() && !look.changed;
}

}  // namespace

std::vector<uint64_t> part_first_lines(uint64_t total, uint64_t lines_per_part,
                                       int32_t split_parts) {
  std::vector<uint64_t> firsts{0};
  const uint64_t parts = static_cast<uint32_t>(split_parts);
  // Part 0 holds lines_per_part lines, at least its first; every later part the line that
  // opened it and lines_per_part more.
  uint64_t first = std::max<uint64_t>(lines_per_part, 1);
  for (uint64_t index = 1; index < parts && first < total; ++index) {
    firsts.push_back(first);
    first += lines_per_part + 1;
  }
  return firsts;
}

bool parallel_split_pays(const LineMap& map, uint64_t lines_per_part, int32_t split_parts) {
  const uint64_t parts = static_cast<uint32_t>(split_parts);
  return map.by_offset && lines_per_part != 0 && parts >= 2 &&
         map.size / parts >= PARALLEL_PART_MIN && threads_allowed() >= 2;
}

namespace {

// split_in_parallel but for the count of its outcome.
bool make_split(const std::string& name, ReadableFile* input, FileSystem* fs, const LineMap& map,
                uint64_t lines_per_part, int32_t split_parts, HeldOutputs* held,
                PassResult* result) {
  SplitJob job(name, input, fs, map, lines_per_part, split_parts);
  const size_t wanted = std::min<size_t>(job.first_lines.size(), COUNT_THREADS_MAX) - 1;
  std::vector<Lane> helpers = Lane::take(static_cast<unsigned>(wanted));
  // On this thread alone the pass one part after another is as fast, and reads ahead.
  if (wanted != 0 && helpers.empty()) return false;
  // Complete parts wait for the last with their descriptors, so no more than the most
  // that may wait are made at once: held for a later turn, all of the file's (which -sN
  // keeps within the most); else a batch of them at a time, each placed before the next.
  const size_t parts = job.first_lines.size();
  const size_t batch = held != nullptr ? parts : static_cast<size_t>(OUTPUTS_WAITING_OPEN_MAX);
  PassResult done;
  for (size_t from = 0; from < parts; from += batch) {
    const size_t end = std::min(parts, from + batch);
    // A part left unmade fails the whole: every part of the batch goes with its temporary,
    // and those of the batches before are made again one part after another. So does a file
    // changed since its open (see make_batch).
    if (!make_batch(&job, from, end, &helpers)) return false;
    if (held != nullptr) {
      *result = hold_parts(&job, from, end, done, held);
      return true;
    }
    HeldOutputs batch_made;
    done = place_outputs(&batch_made, hold_parts(&job, from, end, done, &batch_made), name, false);
    if (!done.message.empty()) break;
  }
  *result = done;
  return true;
}

}  // namespace

bool split_in_parallel(const std::string& name, ReadableFile* input, FileSystem* fs,
                       const LineMap& map, uint64_t lines_per_part, int32_t split_parts,
                       HeldOutputs* held, PassResult* result) {
  const bool done = make_split(name, input, fs, map, lines_per_part, split_parts, held, result);
  count_fast_path(FastPath::kParallelSplit, done);
  return done;
}

}  // namespace zemra
