#include "cli/run.h"
#include "cli/schedule.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  platform_startup();
  std::unique_ptr<Console> console = make_console();
  std::unique_ptr<FileSystem> fs = make_file_system();
  return run(command_line_arguments(argc, argv), slash_may_begin_path(), fs.get(), console.get(),
             workers_from_environment());
}
