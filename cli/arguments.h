// The command line read into the run state: the switches, the files, and what the run is to do.

#ifndef ZEMRA_CLI_ARGUMENTS_H_
#define ZEMRA_CLI_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_state.h"

namespace zemra {

// What the command line asks for once it has been read.
enum class ArgumentsVerdict {
  kRun,            // process the files in the run state (or show help when there are none)
  kHelp,           // -? was given: show the help screen, status 0
  kUnknownSwitch,  // an unrecognised switch: message, help screen, status -1
};

struct ParsedArguments {
  ArgumentsVerdict verdict = ArgumentsVerdict::kRun;
  std::string unknown_switch;  // the whole argument, for kUnknownSwitch
};

// Reads every argument (the program's name excluded) into `state`: file names into the
// file list, switches into the fields. Stops at the first -? or unrecognised switch.
// `slash_paths` makes an argument that starts with "/" and holds a further "/" a file
// name (an absolute path on POSIX) instead of a switch.
ParsedArguments parse_arguments(const std::vector<std::string>& arguments, bool slash_paths,
                                RunState* state);

// The value of the text after "s" in -sN: leading white space, an optional sign, then
// digits up to the first other character; 0 without digits. Saturates at the 32-bit limits.
int32_t parse_split_value(std::string_view text);

}  // namespace zemra

#endif  // ZEMRA_CLI_ARGUMENTS_H_
