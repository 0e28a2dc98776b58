// Which files of one run must wait for which: names and files that one pass may touch while another
// reads or writes them.

#ifndef ZEMRA_CLI_MEETING_H_
#define ZEMRA_CLI_MEETING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zemra {

class FileSystem;

// The most parts of -sN whose names are looked at before a run. With more parts (or a
// negative N, which has no limit) the parts cannot all be checked, and every file of the
// run waits for the one before it.
constexpr int32_t PART_CHECK_LIMIT = 64;

// Two files of one run meet when the pass over one may touch what the other reads or
// writes: the same name twice, one file under two names (a hard or symbolic link, a
// directory reached two ways), or a name that is another file's ".zem" or part (NAME
// followed by a dot and digits). Names are compared within their directory, found by its
// identity, and without regard to ASCII case, since some file systems ignore it; a file
// and its outputs are also compared by identity, so a link at an output's name to another
// file is found. When a name cannot be told apart from the others (its identity or its
// directory's cannot be found, or its parts are too many to check), it is taken to meet
// them: meeting too often costs only speed.
//
// `names` are in processing order. Returns, for each file, the earlier files it must wait
// for (indices, ascending); waiting for these and nothing else keeps every pair that meets
// in processing order, since the files that share a name or identity wait for each other
// in a chain. Looks only at names (the file system's identity call); opens nothing.
std::vector<std::vector<size_t>> meeting_waits(const std::vector<std::string>& names,
                                               int32_t split_parts, FileSystem* fs);

}  // namespace zemra

#endif  // ZEMRA_CLI_MEETING_H_
