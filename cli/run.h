// The walk over the run's files: each file's pass, its message and its counts, one after another or
// on several workers.

#ifndef ZEMRA_CLI_RUN_H_
#define ZEMRA_CLI_RUN_H_

#include <string>
#include <vector>

namespace zemra {

class Console;
class FileSystem;
struct RunState;

// `workers` that stands for files_at_once(), asked only when there are several files.
constexpr int WORKERS_OF_RUN = 0;

// Runs the files in the list through the pass, one after another from the head,
// printing each file's failure on standard error. A read or write error sets the
// run's exit status to 1; the walk always goes on with the next file. With `workers`
// above 1, up to that many files are processed at once, with the same outcome.
void process_files(RunState* state, FileSystem* fs, Console* console, int workers = 1);

// The whole program after its entry: reads the arguments (the program's name excluded),
// prints help or processes the files on up to `workers` threads and prints the summary,
// and returns the exit status.
int run(const std::vector<std::string>& arguments, bool slash_paths, FileSystem* fs,
        Console* console, int workers = 1);

}  // namespace zemra

#endif  // ZEMRA_CLI_RUN_H_
