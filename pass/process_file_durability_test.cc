// What a power cut leaves: the in-memory file system keeps apart what a disk would keep,
// and the tests cut the power after every step of a pass.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pass/output.h"
#include "pass/process_file.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"
#include "tests/power_cuts.h"

namespace zemra {

namespace {

using PowerCut = MemoryFileSystem::PowerCut;
using Names = std::map<std::string, std::string>;

// The model itself: bytes count once synced, names once their directory is synced, and
// until then a power cut leaves what was there before.
TEST(PowerCuts, KeepOnlyWhatWasSynced) {
  MemoryFileSystem fs;
  fs.files["a"] = "old\n";
  fs.files["d/b"] = "other directory\n";
  fs.track_durability();
  auto lost = [&] { return fs.after_power_cut(PowerCut::kLosesUnsynced).files; };
  auto kept = [&] { return fs.after_power_cut(PowerCut::kKeepsNames).files; };
  const Names before = fs.files;
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs.open_read("a", &input).is_ok());

  // A replacement synced before its rename, and its directory after.
  std::unique_ptr<WritableFile> out;
  ASSERT_TRUE(fs.create_output({"a", "a.zem", CreateMode::kReplacement}, *input, &out).is_ok());
  ASSERT_TRUE(out->append("new\n").is_ok());
  EXPECT_EQ(lost(), before);
  // The temporary's name may have reached the disk, its bytes not.
  EXPECT_EQ(kept(), (Names{{".zemra-0.tmp", ""}, {"a", "old\n"}, {"d/b", "other directory\n"}}));
  ASSERT_TRUE(out->sync().is_ok());
  EXPECT_EQ(kept()[".zemra-0.tmp"], "new\n");
  ASSERT_TRUE(out->commit().status.is_ok());
  EXPECT_EQ(lost(), before);
  EXPECT_EQ(kept(), (Names{{"a", "new\n"}, {"d/b", "other directory\n"}}));
  ASSERT_TRUE(out->sync_directory().is_ok());
  EXPECT_EQ(lost(), (Names{{"a", "new\n"}, {"d/b", "other directory\n"}}));
  EXPECT_EQ(kept(), lost());
  out.reset();

  // An output renamed without a sync: where its name reached the disk, it leads to a file
  // that did not.
  ASSERT_TRUE(fs.create_output({"a.zem", "a.zem", CreateMode::kBeside}, *input, &out).is_ok());
  ASSERT_TRUE(out->append("copy\n").is_ok());
  ASSERT_TRUE(out->commit().status.is_ok());
  EXPECT_EQ(lost().count("a.zem"), 0u);
  EXPECT_EQ(kept()["a.zem"], "");
  ASSERT_TRUE(out->sync_directory().is_ok());
  EXPECT_EQ(lost()["a.zem"], "");
  // Bytes written after the last sync are lost, where the name stands too.
  fs.files["a"] += "unsynced\n";
  EXPECT_EQ(lost()["a"], "new\n");
  EXPECT_EQ(kept()["a"], "new\n");
}

struct InPlaceCase {
  const char* label;
  std::string input;
  // The pass is held and its output placed afterwards, as with several files at once.
  bool held;
};

// A result large enough to be written by the pass's writer thread in full blocks.
std::string large_input() {
  std::string text;
  for (size_t i = 0; text.size() < 3 * Output::WRITE_BLOCK_SIZE; ++i) {
    text += "line " + std::to_string(i) + " of a large file\n";
    if (i % 3 == 0) text += "line " + std::to_string(i) + " of a large file\n";
  }
  return text;
}

// In place, a power cut at any step leaves the old file or the whole result under the
// input's name, and once the pass has said it is done, the result: the result's bytes are
// on the disk before it takes the name, and the name is once the pass ends.
TEST(PowerCuts, InPlaceLeaveTheOldFileOrTheWholeResult) {
  const std::vector<InPlaceCase> cases = {
      {"small", "A\nA\nB\n", false},
      {"small, held", "A\nA\nB\nB\n", true},
      {"large", large_input(), false},
      {"only duplicates", "\n\n\n", false},
  };
  for (const InPlaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string result = model_pass(c.input, LineEndRule::kBytes, 0).parts[0];
    ASSERT_NE(result, c.input);
    MemoryFileSystem fs;
    fs.files["a"] = c.input;
    fs.files["b"] = "a file beside it\n";
    const WatchedNames watched = {{"a", {c.input, result}}, {"b", {fs.files["b"], fs.files["b"]}}};
    PassResult report;
    std::vector<Cut> cuts = cut_after_each_step(&fs, watched, [&] {
      if (!c.held) {
        report = run_pass(&fs);
        return;
      }
      HeldPass held = process_file_held(PassRequest{"a", false, 0}, &fs);
      report = place_held(&held);
    });
    ASSERT_EQ(report.message, "");
    ASSERT_GE(cuts.size(), 5u);
    EXPECT_EQ(cuts.front().lost.at("a"), Found::kOld);
    expect_old_or_whole_result(cuts, watched);
  }
}

// With -k and -sN the input is never touched, so a power cut at any step leaves it whole.
// Their outputs are not synced: a copy the input can give again is not worth a wait for
// the disk per file.
TEST(PowerCuts, KeepingTheInputLeavesItWhole) {
  const std::string input = large_input();
  for (const PassMode& mode : {PassMode{true, 0}, PassMode{false, 2}}) {
    SCOPED_TRACE(mode_label(mode));
    MemoryFileSystem fs;
    fs.files["a"] = input;
    PassResult report;
    const WatchedNames watched = {{"a", {input, input}}};
    std::vector<Cut> cuts =
        cut_after_each_step(&fs, watched, [&] { report = run_pass(&fs, mode); });
    ASSERT_EQ(report.message, "");
    ASSERT_GE(cuts.size(), 5u);
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE("a power cut after step " + std::to_string(i) + ", " + cuts[i].step);
      EXPECT_NE(cuts[i].lost.at("a"), Found::kOther) << "the input is not whole";
      EXPECT_NE(cuts[i].kept.at("a"), Found::kOther) << "the input is not whole";
    }
  }
}

// The directory's sync comes once the result has its name; when it fails the result has
// taken the name but is not known to be on the disk, which is a write error of the input.
TEST(PowerCuts, FailedDirectorySyncIsAWriteErrorOfTheInput) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "placed at once");
    MemoryFileSystem fs;
    fs.fail_directory_sync = true;
    fs.files["a"] = "A\nA\n";
    PassResult report;
    if (held) {
      HeldPass pass = process_file_held(PassRequest{"a", false, 0}, &fs);
      report = place_held(&pass);
    } else {
      report = run_pass(&fs);
    }
    EXPECT_EQ(report.message, "Failed to write file a: Input/output error\n");
    EXPECT_TRUE(report.io_error);
    EXPECT_EQ(report.duplicates, 1u);
    long commit = log_index(fs, "commit a");
    ASSERT_NE(commit, -1);
    EXPECT_EQ(log_index(fs, "sync-directory a"), commit + 1);
  }
}

}  // namespace
}  // namespace zemra
