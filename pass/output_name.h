// The names of the outputs: NAME.zem and the parts NAME.0, NAME.1, ...

#ifndef ZEMRA_PASS_OUTPUT_NAME_H_
#define ZEMRA_PASS_OUTPUT_NAME_H_

#include <cstdint>
#include <string>

namespace zemra {

// The result beside the input (-k) and the file that replaces it: the name plus ".zem".
std::string zem_name(const std::string& input);

// Part `index` of a split: the name, a dot and the number without leading zeros
// ("log.0", "log.1", ...).
std::string part_name(const std::string& input, uint64_t index);

}  // namespace zemra

#endif  // ZEMRA_PASS_OUTPUT_NAME_H_
