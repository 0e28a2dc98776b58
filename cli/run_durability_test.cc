// Power cuts during a run of several files in place, one at a time and side by side.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "platform/console.h"
#include "tests/capturing_console.h"
#include "tests/memory_file_system.h"
#include "tests/power_cuts.h"
#include "tests/threads_for_test.h"

namespace zemra {

namespace {

// Whatever step the power is cut after, every file is its old self or its whole result,
// and once the run is over, its result: an output that waits for its turn is synced
// before it takes its name, as one placed at once is.
TEST(RunPowerCuts, EachFileIsOldOrWholeAndDurableOnceDone) {
  ThreadsAllowedForTest allowed(8);
  for (int workers : {1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    MemoryFileSystem fs;
    WatchedNames watched;
    std::vector<std::string> arguments;
    for (char digit = '0'; digit < '6'; ++digit) {
      const std::string name = {'f', digit};
      const std::string result = name + "\nz\n";
      fs.files[name] = name + "\n" + result;
      watched[name] = {fs.files[name], result};
      arguments.push_back(name);
    }
    CapturingConsole console;
    int status = -1;
    std::vector<Cut> cuts = cut_after_each_step(
        &fs, watched, [&] { status = run(arguments, true, &fs, &console, workers); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(console.out_text, "Uniqe'd 6 files, found 6 duplicates.\n");
    EXPECT_EQ(console.err_text, "");
    // The in-memory file system names its temporaries from the start, as one without
    // unnamed files does: a directory synced for one file keeps another's temporary.
    expect_old_or_whole_result(cuts, watched, /*temporaries_may_stay=*/workers > 1);
  }
}

}  // namespace
}  // namespace zemra
