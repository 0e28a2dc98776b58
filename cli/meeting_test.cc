/*
 * Checks which files of a run must wait for which earlier ones, using an in-memory file system
 * whose names, links and refusals each row sets up. The first test compares the complete wait
 * lists and reads the file system's log to see that nothing but identities was asked for. The
 * second counts the log entries to hold down the number of lookups.
 */
#include "cli/meeting.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/memory_file_system.h"

namespace zemra {

namespace {

using Waits = std::vector<std::vector<size_t>>;

// One run and its expected waits: waits[i] holds the indices of the earlier names that names[i]
// waits for. The members after it have defaults, so a row can stop as soon as the rest does not
// matter.
struct Case {
  const char* title;
  std::vector<std::string> names;  // in processing order
  Waits waits;
  int32_t split_parts = 0;
  std::set<std::string> files = {};               // names that exist
  std::map<std::string, std::string> links = {};  // name -> file or directory
  std::set<std::string> directories = {};         // besides "."
  std::set<std::string> refuse_identity = {};
};

// Waits are expected in their shortened form. With "b" in doubt in {"a", "b", "c", "d", "a"}, the
// last "a" waits for 1 alone, because 1 already waits for the first "a" at 0.
TEST(Meeting, WhichFilesWaitForWhich) {
  const std::vector<Case> cases = {
      {"distinct names", {"a", "b", "c"}, {{}, {}, {}}},
      {"the same name twice", {"a", "b", "a"}, {{}, {}, {0}}, 0, {"a", "b"}},
      {"a missing name twice", {"x", "x"}, {{}, {0}}},
      {"the .zem of another", {"a", "a.zem"}, {{}, {0}}},
      {"the .zem before its input", {"a.zem", "b", "a"}, {{}, {}, {0}}},
      {"a .zem of a .zem waits in a chain", {"a", "a.zem", "a.zem.zem"}, {{}, {0}, {1}}},
      // a.12 waits for a.0 only, which waits for a.
      {"parts of another", {"a", "a.0", "a.12"}, {{}, {0}, {1}}, 2},
      {"part names meet without -s too", {"a.1", "a"}, {{}, {0}}},
      {"names that only look alike",
       {"a", "a.x", "a.zemx", "a0", "a.", "b.zem", "a.1x"},
       {{}, {}, {}, {}, {}, {}, {}}},
      {"case is ignored", {"A", "a.ZEM", "a"}, {{}, {0}, {1}}},
      {"./ names the same directory", {"a", "./a.zem"}, {{}, {0}}, 0, {}, {{"./", "."}}},
      {"other directories keep apart",
       {"d/a", "e/a", "e/a.zem"},
       {{}, {}, {1}},
       0,
       {},
       {},
       {"d/", "e/"}},
      {"a directory under two names", {"d/a", "e/a.zem"}, {{}, {0}}, 0, {}, {{"e/", "d/"}}, {"d/"}},
      {"a directory that is not there: names by their last part",
       {"x/a", "b", "a.zem", "y/c"},
       {{}, {}, {0}, {}}},
      {"a hard or symbolic link to a file named before",
       {"a", "b", "c"},
       {{}, {}, {0}},
       0,
       {"a", "b"},
       {{"c", "a"}}},
      {"a .zem that is a link to another argument",
       {"a", "b"},
       {{}, {0}},
       0,
       {"a", "b"},
       {{"a.zem", "b"}}},
      {"a part that is a link to another argument",
       {"a", "b"},
       {{}, {0}},
       3,
       {"a", "b"},
       {{"a.2", "b"}}},
      {"a name whose file cannot be told meets all",
       {"a", "b", "c", "d", "a"},
       {{}, {0}, {1}, {1}, {1}},
       0,
       {},
       {},
       {},
       {"b"}},
      {"an output whose file cannot be told",
       {"a", "b", "c"},
       {{}, {0}, {1}},
       0,
       {},
       {},
       {},
       {"b.zem"}},
      {"too many parts to check: one after another",
       {"a", "b", "c"},
       {{}, {0}, {1}},
       PART_CHECK_LIMIT + 1},
      {"parts up to the limit are checked", {"a", "b"}, {{}, {}}, PART_CHECK_LIMIT},
      {"a negative part count: one after another", {"a", "b"}, {{}, {0}}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    MemoryFileSystem fs;
    // The content is arbitrary, since only identities may be looked at; what counts is that the
    // name exists.
    for (const std::string& name : c.files) fs.files[name] = "x\n";
    fs.links = c.links;
    // Inserted and not assigned, so that directories the file system already has, such as ".",
    // remain.
    fs.directories.insert(c.directories.begin(), c.directories.end());
    fs.refuse_identity = c.refuse_identity;
    // Exact equality also rejects a needless wait, which would keep the order right but cost
    // speed.
    EXPECT_EQ(meeting_waits(c.names, c.split_parts, &fs), c.waits);
    for (const std::string& entry : fs.log) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(entry.rfind("identity ", 0), 0u) << "more than identities asked: " << entry;
    }
  }
}

// The directory of each name is looked up once, not once per file.
TEST(Meeting, AsksOncePerDirectory) {
  MemoryFileSystem fs;
  // With the directory present, the names are keyed by its identity and not by their last part
  // alone.
  fs.directories.insert("d/");
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("d/f" + std::to_string(i));
  // The result is dropped because only the log left behind is of interest.
  meeting_waits(names, 0, &fs);
  size_t directory_lookups = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const std::string& entry : fs.log) directory_lookups += entry == "identity d/";
  EXPECT_EQ(directory_lookups, 1u);
  // The input and its .zem for each file, and the directory.
  EXPECT_EQ(fs.log.size(), 2 * names.size() + 1);
}

}  // namespace

}  // namespace zemra
