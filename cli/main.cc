#include <new>

#include "cli/memory_reserve.h"
#include "cli/run.h"
#include "cli/schedule.h"
#include "pass/thread_pool.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  zemra::platform_startup();
  // Memory the program's bookkeeping cannot get ends the run with a clear message, unless
  // files are done side by side (cli/memory_reserve.h); the buffers of a file's lines are
  // asked for apart, and their lack fails that file alone.
  std::set_new_handler(zemra::on_memory_exhausted);
  std::unique_ptr<zemra::Console> console = zemra::make_console();
  std::unique_ptr<zemra::FileSystem> fs = zemra::make_file_system();
  // The cores and limits are looked up only by a run that can use them.
  zemra::set_threads_allowed_source(zemra::pool_size_for_run);
  return zemra::run(zemra::command_line_arguments(argc, argv), zemra::slash_may_begin_path(),
                    fs.get(), console.get(), zemra::WORKERS_OF_RUN);
}
