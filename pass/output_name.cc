/*
 * Names outputs by suffixing the whole input name, extension kept.
 */
#include "pass/output_name.h"

namespace zemra {

std::string zem_name(const std::string& input) {
  return input + ".zem";
}

std::string part_name(const std::string& input, uint64_t index) {
  // Unpadded, so "log.10" sorts before "log.2".
  return input + "." + std::to_string(index);
}

}  // namespace zemra
