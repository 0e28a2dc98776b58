// Power cuts after every step of a run over the in-memory file system, and what each leaves.

#ifndef ZEMRA_TESTS_POWER_CUTS_H_
#define ZEMRA_TESTS_POWER_CUTS_H_

// Power cuts after every step of a run over the in-memory file system: what each cut would
// leave under the names a test watches, in both kinds of cut, and the checks that a
// replacement is durable before it takes its name and once the run is done.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/memory_file_system.h"

namespace zemra {

// What a watched name holds after a power cut.
enum class Found { kOld, kNew, kOther };

inline std::string found_label(Found found) {
  return found == Found::kOld ? "the old file" : found == Found::kNew ? "the result" : "neither";
}

// A name's bytes before the run and the bytes the run is to leave there.
struct Watched {
  std::string old_bytes;
  std::string new_bytes;
};
using WatchedNames = std::map<std::string, Watched>;

struct Cut {
  std::string step;
  std::map<std::string, Found> lost;  // by name, after MemoryFileSystem::PowerCut::kLosesUnsynced
  std::map<std::string, Found> kept;  // after MemoryFileSystem::PowerCut::kKeepsNames
  // After kLosesUnsynced, the names that were not there before the run.
  std::set<std::string> new_names;
};

// Runs `run`, cutting the power (in thought) after each of its steps, and gives what each
// cut would leave, ending with a cut once the run is over.
inline std::vector<Cut> cut_after_each_step(MemoryFileSystem* fs, const WatchedNames& watched,
                                            const std::function<void()>& run) {
  std::set<std::string> names_before;
  for (const auto& file : fs->files) names_before.insert(file.first);
  std::vector<Cut> cuts;
  auto found_in = [&](const MemoryFileSystem::Disk& disk, std::map<std::string, Found>* found) {
    for (const auto& [name, bytes] : watched) {
      auto it = disk.files.find(name);
      Found what = Found::kOther;
      if (it != disk.files.end() && it->second == bytes.old_bytes) what = Found::kOld;
      if (it != disk.files.end() && it->second == bytes.new_bytes) what = Found::kNew;
      (*found)[name] = what;
    }
  };
  auto cut = [&](const std::string& step) {
    Cut made{step, {}, {}, {}};
    MemoryFileSystem::Disk lost = fs->after_power_cut(MemoryFileSystem::PowerCut::kLosesUnsynced);
    found_in(lost, &made.lost);
    for (const auto& file : lost.files) {
      if (names_before.count(file.first) == 0) made.new_names.insert(file.first);
    }
    found_in(fs->after_power_cut(MemoryFileSystem::PowerCut::kKeepsNames), &made.kept);
    cuts.push_back(made);
  };
  fs->track_durability();
  fs->on_step = cut;
  run();
  fs->on_step = nullptr;
  cut("after the run");
  return cuts;
}

// The steps in order, each run of one step told once.
inline std::string steps_of(const std::vector<Cut>& cuts) {
  std::string steps;
  for (const Cut& cut : cuts) {
    if (steps.empty() || steps.substr(steps.rfind(' ') + 1) != cut.step) steps += " " + cut.step;
  }
  return steps;
}

// At every cut each watched name holds its old bytes or all its new ones and no name was
// added (but temporaries, where they may stay), and once the run is over, its new ones.
inline void expect_old_or_whole_result(const std::vector<Cut>& cuts, const WatchedNames& watched,
                                       bool temporaries_may_stay = false) {
  SCOPED_TRACE("steps:" + steps_of(cuts));
  ASSERT_FALSE(cuts.empty());
  for (size_t i = 0; i < cuts.size(); ++i) {
    const Cut& cut = cuts[i];
    SCOPED_TRACE("a power cut after step " + std::to_string(i) + ", " + cut.step);
    for (const auto& entry : watched) {
      const std::string& name = entry.first;
      EXPECT_NE(cut.lost.at(name), Found::kOther) << name << " holds neither, all unsynced lost";
      EXPECT_NE(cut.kept.at(name), Found::kOther) << name << " holds neither, names kept";
    }
    for (const std::string& name : cut.new_names) {
      EXPECT_TRUE(temporaries_may_stay && name.rfind(".zemra-", 0) == 0)
          << "a name was left: " << name;
    }
  }
  for (const auto& entry : watched) {
    EXPECT_EQ(found_label(cuts.back().lost.at(entry.first)), found_label(Found::kNew))
        << "the run ended and a power cut lost " << entry.first;
    EXPECT_EQ(found_label(cuts.back().kept.at(entry.first)), found_label(Found::kNew))
        << entry.first;
  }
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_POWER_CUTS_H_
