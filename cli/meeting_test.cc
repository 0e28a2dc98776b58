#include "cli/meeting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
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

// The names of a long run are looked up side by side: what each meets is found as when
// they are looked up one after another, wherever its names fall among the lookups.
TEST(Meeting, ManyNamesMeetAsFew) {
  const size_t count = 1000;
  MemoryFileSystem fs;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::string("f").append(std::to_string(i)));
    fs.files[names.back()] = "x\n";
  }
  fs.links["f700.zem"] = "f300";  // f700's output would be f300
  fs.links["l5"] = "f5";
  names.push_back("l5");
  names.push_back("f999.zem");
  Waits waits(names.size());
  waits[700] = {300};
  waits[count] = {5};
  waits[count + 1] = {999};
  EXPECT_EQ(meeting_waits(names, 0, &fs), waits);
}

// A file system whose directory `moving` is another directory at each look, as when it is
// moved aside and made anew (a rotation) between two looks.
class MovingDirectory : public FileSystem {
 public:
  MovingDirectory(FileSystem* inner, std::string moving)
      : inner_(inner), moving_(std::move(moving)) {}
  LineEndRule line_end_rule() const override { return inner_->line_end_rule(); }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override {
    return inner_->open_read(name, file);
  }
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override {
    return inner_->create_output(request, source, file);
  }
  Status file_identity(const std::string& name, FileIdentity* id) override {
    Status status = inner_->file_identity(name, id);
    if (status.is_ok() && name == moving_) id->file += 1000 * ++looks_;
    return status;
  }

 private:
  FileSystem* inner_;
  std::string moving_;
  uint64_t looks_ = 0;
};

// The names that share a directory part are placed by one look at that directory, so a
// directory that changes while the names are looked at does not part them: their passes
// will go through whatever directory the name leads to then, the same for both.
TEST(Meeting, NamesOfOneDirectoryMeetWhileItChanges) {
  struct Row {
    const char* title;
    std::vector<std::string> names;
    Waits waits;
    int32_t split_parts = 0;
  };
  const std::vector<Row> rows = {
      {"a missing name twice", {"d/x", "d/x"}, {{}, {0}}},
      {"the .zem of another", {"d/a", "e", "d/a.zem"}, {{}, {}, {0}}},
      {"a part of another", {"d/a", "d/b", "d/a.1"}, {{}, {}, {0}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    MemoryFileSystem inner;
    inner.directories.insert("d/");
    MovingDirectory fs(&inner, "d/");
    EXPECT_EQ(meeting_waits(row.names, row.split_parts, &fs), row.waits);
  }
}

}  // namespace

}  // namespace zemra
