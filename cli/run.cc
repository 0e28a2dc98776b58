#include "cli/run.h"

#include <iterator>

#include "cli/arguments.h"
#include "cli/help.h"
#include "cli/run_state.h"
#include "cli/schedule.h"
#include "cli/summary.h"
#include "pass/process_file.h"
#include "platform/console.h"

namespace zemra {

void process_files(RunState* state, FileSystem* fs, Console* console, int workers) {
  auto tell = [state, console](const PassResult& result) {
    if (result.output_created) ++state->files_done;
    state->duplicates += result.duplicates;
    // A failure message that standard error refused changes nothing: the run goes on,
    // and the summary and status still tell.
    if (!result.message.empty()) (void)console->err(result.message);
    if (result.io_error) state->exit_status = 1;
  };
  // A single file is done on this thread: a worker would only be waited for.
  const bool several =
      !state->files.empty() && std::next(state->files.begin()) != state->files.end();
  if (several && workers == WORKERS_OF_RUN) workers = files_at_once();
  if (workers > 1 && several) {
    return process_files_at_once(*state, fs, workers, tell);
  }
  for (const FileEntry& entry : state->files) {
    tell(process_file(PassRequest{entry.name, state->keep_input, state->split_parts}, fs));
  }
}

int run(const std::vector<std::string>& arguments, bool slash_paths, FileSystem* fs,
        Console* console, int workers) {
  RunState state;
  run_state_init(&state);
  ParsedArguments parsed = parse_arguments(arguments, slash_paths, &state);
  // A help screen or summary that standard output refused is a failed run.
  auto status_after = [](bool printed, int status) { return printed ? status : 1; };
  switch (parsed.verdict) {
    case ArgumentsVerdict::kHelp:
      return status_after(print_help(console), 0);
    case ArgumentsVerdict::kUnknownSwitch:
      // The unknown switch's status stands whether or not its message got out.
      (void)console->out("Unknown switch: " + parsed.unknown_switch + "\n");
      (void)print_help(console);
      return -1;
    case ArgumentsVerdict::kRun:
      break;
  }
  if (!state.has_files) return status_after(print_help(console), 0);
  process_files(&state, fs, console, workers);
  return status_after(console->out(summary_text(state)), state.exit_status);
}

}  // namespace zemra
