// The parts of a large split made side by side, with the outcome of one part after another.

#ifndef ZEMRA_PASS_PARALLEL_SPLIT_H_
#define ZEMRA_PASS_PARALLEL_SPLIT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pass/held_output.h"
#include "pass/line_map.h"
#include "pass/pass_result.h"
#include "platform/file_system.h"

namespace zemra {

// Below this many bytes a part is not worth a thread of its own. It stays large in the fuzz
// build, whose target checks process_file against the faults of one part after another
// and split_in_parallel_on apart.
constexpr uint64_t PARALLEL_PART_MIN = uint64_t{4} << 20;

// The first line (from 0) of each part that a split of `total` lines with
// `lines_per_part` and `split_parts` gives: part 0 starts at line 0, and a part follows
// only when lines are left for it.
std::vector<uint64_t> part_first_lines(uint64_t total, uint64_t lines_per_part,
                                       int32_t split_parts);

// Whether the split of a file counted into `map` gains from split_in_parallel: an 8-bit
// file counted by offset, whose parts are several and large enough, in a run allowed more
// than one thread.
bool parallel_split_pays(const LineMap& map, uint64_t lines_per_part, int32_t split_parts);

// Makes the parts of the split of `input` (the file `name`, counted into `map`) at once,
// each from its own stretch of the input read by offset, on the threads the run's pool has
// free, and then places them in order, or holds them all in `held` when it is given (a file
// done beside others, whose parts are no more than OUTPUTS_WAITING_OPEN_MAX). Placed at
// once, they are made in batches of that many, each placed before the next is begun, as
// complete parts keep their descriptors until they take their names. The result, the
// parts and their contents are those of the pass that writes one part after the other.
// True when done: `*result` is then the file's result, a part that could not take its
// name included, after which no later part is placed. False when the split could not be
// made so, or had a cheaper way: a part that could not be created, a failed read or
// write, a file that changed since the count, no thread free. Then no part of that batch
// was placed and no temporary is left, and the caller makes the split one part after the
// other, which meets the same failures in their own order (and makes again the parts of
// the batches before, placed already). The read position of `input` may have moved.
bool split_in_parallel(const std::string& name, ReadableFile* input, FileSystem* fs,
                       const LineMap& map, uint64_t lines_per_part, int32_t split_parts,
                       HeldOutputs* held, PassResult* result);

}  // namespace zemra

#endif  // ZEMRA_PASS_PARALLEL_SPLIT_H_
