#include "cli/run.h"
#include "platform/console.h"
#include "platform/file_system.h"

int main(int argc, char** argv) {
  std::unique_ptr<Console> console = make_console();
  std::unique_ptr<FileSystem> fs = make_file_system();
#ifdef _WIN32
  constexpr bool kSlashPaths = false;  // "/" begins switches, never paths, on Windows.
#else
  constexpr bool kSlashPaths = true;  // "/dir/file" is an absolute path on POSIX.
#endif
  return run(command_line_arguments(argc, argv), kSlashPaths, fs.get(), console.get());
}
