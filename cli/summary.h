#ifndef ZEMRA_CLI_SUMMARY_H_
#define ZEMRA_CLI_SUMMARY_H_

#include <string>

struct RunState;

// The closing summary: the files and duplicates line, and with splitting the line that
// gives the requested N.
std::string summary_text(const RunState& state);

#endif  // ZEMRA_CLI_SUMMARY_H_
