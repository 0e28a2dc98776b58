// The closing summary printed on standard output.

#ifndef ZEMRA_CLI_SUMMARY_H_
#define ZEMRA_CLI_SUMMARY_H_

#include <string>

namespace zemra {

struct RunState;

// The closing summary: the files and duplicates line, and with splitting the line that
// gives the requested N.
std::string summary_text(const RunState& state);

}  // namespace zemra

#endif  // ZEMRA_CLI_SUMMARY_H_
