// The help screen, byte for byte as scripts see it, and its printing.

#ifndef ZEMRA_CLI_HELP_H_
#define ZEMRA_CLI_HELP_H_

#include <string_view>

namespace zemra {

class Console;

// The help screen, as shown by -?, by a run with no files and after an unknown switch.
std::string_view help_text();

// Writes the help screen to standard output; false when standard output refused it.
bool print_help(Console* console);

}  // namespace zemra

#endif  // ZEMRA_CLI_HELP_H_
