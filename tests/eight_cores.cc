// Every unit test runs as on a machine of eight cores, whatever this one has, so that the
// reads ahead, the writer, the half scans and the parts made side by side are tested on a
// small machine too. Tests of other counts set their own (threads_for_test.h).

#include "platform/test_seams.h"

namespace zemra {
namespace {

const bool eight_cores = [] {
  set_threads_allowed(8);
  return true;
}();

}  // namespace
}  // namespace zemra
