#ifndef ZEMRA_CLI_SCHEDULE_H_
#define ZEMRA_CLI_SCHEDULE_H_

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "pass/file_pass.h"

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

// worker_count for this process: ZEMRA_JOBS from its environment and the machine's cores.
int workers_from_environment();

// Runs work(i) for every job i (the indices of `waits`) on up to `workers` threads, the
// earliest job that may start first: work(i) starts only after work(j) has ended for
// every j in waits[i] (each earlier than i). On the calling thread, ended(i) is called for
// i = 0, 1, ... in turn, each once work(i) has ended; returns when all have ended. When no
// thread can be started every job runs on the calling thread. When jobs ran side by side
// and redo_alone(i) holds once work(i) has ended, work(i) runs again on the calling thread
// while no other job runs, before ended(i).
void run_ordered(const std::vector<std::vector<size_t>>& waits, int workers,
                 const std::function<void(size_t)>& work, const std::function<void(size_t)>& ended,
                 const std::function<bool(size_t)>& redo_alone = nullptr);

// Processes the files of the state's list on up to `workers` threads at once, with the
// outcome of one file at a time in list order: each file's result goes to `tell` on the
// calling thread, in list order, once the file is done. Files that meet (cli/meeting.h)
// are processed one after the other, in list order, and without splitting a file that
// met a read or write error is processed again alone, so the files and results are those
// of a run one file at a time (a disk filled by the files beside it aside).
void process_files_at_once(const RunState& state, FileSystem* fs, int workers,
                           const std::function<void(const PassResult&)>& tell);

}  // namespace zemra

#endif  // ZEMRA_CLI_SCHEDULE_H_
