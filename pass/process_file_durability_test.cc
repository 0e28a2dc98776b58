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

// What the input's name holds after a power cut.
enum class Found { kOld, kNew, kOther };

struct Cut {
  std::string step;
  Found lost;  // PowerCut::kLosesUnsynced
  Found kept;  // PowerCut::kKeepsNames
  // After PowerCut::kLosesUnsynced, the names that were not there before the pass.
  std::set<std::string> new_names;
};

std::string found_label(Found found) {
  return found == Found::kOld ? "the old file" : found == Found::kNew ? "the result" : "neither";
}

// Runs `pass`, cutting the power (in thought) after each of its steps, and gives what each
// cut would leave under `name`, ending with a cut once the pass is over.
std::vector<Cut> cut_after_each_step(MemoryFileSystem* fs, const std::string& name,
                                     const std::string& old_bytes, const std::string& new_bytes,
                                     const std::function<void()>& pass) {
  std::set<std::string> names_before;
  for (const auto& file : fs->files) names_before.insert(file.first);
  std::vector<Cut> cuts;
  auto cut = [&](const std::string& step) {
    auto found = [&](PowerCut kind, std::set<std::string>* added) {
      MemoryFileSystem::Disk disk = fs->after_power_cut(kind);
      for (const auto& file : disk.files) {
        if (added != nullptr && names_before.count(file.first) == 0) added->insert(file.first);
      }
      auto it = disk.files.find(name);
      if (it == disk.files.end()) return Found::kOther;
      return it->second == old_bytes ? Found::kOld
                                     : (it->second == new_bytes ? Found::kNew : Found::kOther);
    };
    Cut made{step, Found::kOther, Found::kOther, {}};
    made.lost = found(PowerCut::kLosesUnsynced, &made.new_names);
    made.kept = found(PowerCut::kKeepsNames, nullptr);
    cuts.push_back(made);
  };
  fs->track_durability();
  fs->on_step = cut;
  pass();
  fs->on_step = nullptr;
  cut("after the pass");
  return cuts;
}

std::string steps_of(const std::vector<Cut>& cuts) {
  std::string steps;
  for (const Cut& cut : cuts) {
    if (steps.empty() || steps.substr(steps.rfind(' ') + 1) != cut.step) steps += " " + cut.step;
  }
  return steps;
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
    PassResult report;
    std::vector<Cut> cuts = cut_after_each_step(&fs, "a", c.input, result, [&] {
      if (!c.held) {
        report = run_pass(&fs);
        return;
      }
      HeldPass held = process_file_held(PassRequest{"a", false, 0}, &fs);
      report = place_held(&held);
    });
    ASSERT_EQ(report.message, "");
    SCOPED_TRACE("steps:" + steps_of(cuts));
    ASSERT_GE(cuts.size(), 5u);
    for (size_t i = 0; i < cuts.size(); ++i) {
      const Cut& cut = cuts[i];
      SCOPED_TRACE("a power cut after step " + std::to_string(i) + ", " + cut.step);
      EXPECT_NE(cut.lost, Found::kOther) << "all unsynced lost: the name holds neither file";
      EXPECT_NE(cut.kept, Found::kOther) << "names kept: the name holds neither file";
      EXPECT_TRUE(cut.new_names.empty()) << "a name was left: " << *cut.new_names.begin();
    }
    EXPECT_EQ(cuts.front().lost, Found::kOld);
    EXPECT_EQ(found_label(cuts.back().lost), found_label(Found::kNew))
        << "the pass ended and a power cut lost its result";
    EXPECT_EQ(found_label(cuts.back().kept), found_label(Found::kNew));
  }
}

// With -k and -sN the input is never touched, so a power cut at any step leaves it whole.
// Their outputs are not synced: a copy the input can give again is not worth a flush to
// the disk per file.
TEST(PowerCuts, KeepingTheInputLeavesItWhole) {
  const std::string input = large_input();
  for (const PassMode& mode : {PassMode{true, 0}, PassMode{false, 2}}) {
    SCOPED_TRACE(mode_label(mode));
    MemoryFileSystem fs;
    fs.files["a"] = input;
    PassResult report;
    std::vector<Cut> cuts =
        cut_after_each_step(&fs, "a", input, input, [&] { report = run_pass(&fs, mode); });
    ASSERT_EQ(report.message, "");
    ASSERT_GE(cuts.size(), 5u);
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE("a power cut after step " + std::to_string(i) + ", " + cuts[i].step);
      EXPECT_EQ(cuts[i].lost, Found::kOld);
      EXPECT_EQ(cuts[i].kept, Found::kOld);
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
