// Several files at once: how many workers a run gets, the board that starts jobs within a
// window and places them in order (an OrderedWindow, pass/ordered_window.h), and the placed
// files the workers let go of beside the placing.

#ifndef ZEMRA_CLI_SCHEDULE_H_
#define ZEMRA_CLI_SCHEDULE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "pass/process_file.h"

namespace zemra {

class FileSystem;
struct RunState;

// The most files processed at once, whatever the environment asks for: each worker holds
// a few MiB of buffers.
constexpr int MAX_WORKERS = 64;
// Without a setting: one worker per core, up to this many.
constexpr int DEFAULT_WORKERS = 8;

// The number of files processed at once. `setting` is the value of ZEMRA_JOBS (null when
// it is not set): a plain decimal number from 1 up is taken, and above MAX_WORKERS it is
// MAX_WORKERS. Anything else (empty, 0, a sign, spaces, other characters) is ignored, as
// is no setting: then it is `cores` (0 when unknown counts as 1), at most DEFAULT_WORKERS.
int worker_count(const char* setting, unsigned cores);

// The size of this process's pool, the source of threads_allowed(): the cores the process
// may use, or the files ZEMRA_JOBS asks for at once when they are more.
unsigned pool_size_for_run();

// The files this process's run processes at once: worker_count for ZEMRA_JOBS from the
// environment and the cores the process may use, within its descriptors.
int files_at_once();

// The most files processed at once that `descriptors` free descriptors serve, at least 1:
// each file in the window of a run (see run_ordered) may hold DESCRIPTORS_PER_FILE, and the
// threads of the pool one output each besides.
constexpr int DESCRIPTORS_PER_FILE = 4;
// The most descriptors that files whose outputs are placed hold until they are let go: each
// its input, its directory, and for each output the file it replaced or, in place, the
// input as read.
constexpr uint64_t PLACED_DESCRIPTORS_MAX = 48;
int workers_within(int workers, uint64_t descriptors, unsigned threads);

// How far ahead of the first file not yet ended the workers may go, in files: the outputs
// that wait for their turn to take their names stay within it. Ending is one thread's work
// at a time; a window of a few files a worker lets the others go on while it lags (10,000
// small files on six cores: 0.23 s with two files a worker, 0.17 s with four, 0.145 s with
// eight).
// Workers waiting for room in it are woken together once half of it is free: waking one
// as each file ends put a system call on the thread ending them, the one the others wait
// for (10,000 small files on six cores: 0.135 s so, 0.10 s woken together).
constexpr size_t window_for(int workers) {
  return 8 * static_cast<size_t>(workers);
}

// Runs work(i) for every job i (the indices of `waits`) on up to `workers` threads of the
// pool, the earliest job that may start first, and ends the jobs in order: once work(i)
// has returned, end(i) is called on one of those threads, for i = 0, 1, ... in turn, never
// two at once. The calling thread only waits. A job starts only after end(j) has returned for every
// j in waits[i] (each earlier than i), and only while it lies within window_for(workers) jobs of
// the first not yet ended. Each job may hold up to `places` outputs waiting from its start to its
// end, and the jobs started and not ended hold no more than OUTPUTS_WAITING_OPEN_MAX: a job that
// would pass them waits to start (the first not yet ended always fits, since it is the first to
// start once the job before it ends). When end(i) returns false, no job starts any more:
// run_ordered waits for the jobs running and returns i; the jobs after it are not ended, whatever
// work they did. Returns the number of jobs when every end(i) returned true, and 0 at once, having
// run nothing, when the pool has fewer than two threads free or `places` alone pass the most.
size_t run_ordered(const std::vector<std::vector<size_t>>& waits, int workers, uint64_t places,
                   const std::function<void(size_t)>& work, const std::function<bool(size_t)>& end);

// The outputs a file's pass may hold waiting for their turn: its parts with -sN, else one.
uint64_t outputs_of_file(int32_t split_parts);

// Processes the files of the state's list on up to `workers` threads at once, with the
// outcome of one file at a time in list order: each file's result goes to `tell`, in list
// order, one at a time. A file's outputs take their names only once every file
// before it has, and files that meet (cli/meeting.h) are processed one after the other.
// The outputs that wait for their turn are never more than OUTPUTS_WAITING_OPEN_MAX: fewer
// files run ahead when each may hold many, and when one file's parts may be more than
// that, the files are done one at a time.
// When a file met a shortage (space, descriptors, memory) that the files beside it may
// have caused, the outputs of the files after it that wait for their turn go, and the run
// goes on one file at a time from that file: the files, messages and counts are always
// those of a run one file at a time.
void process_files_at_once(const RunState& state, FileSystem* fs, int workers,
                           const std::function<void(const PassResult&)>& tell);

}  // namespace zemra

#endif  // ZEMRA_CLI_SCHEDULE_H_
