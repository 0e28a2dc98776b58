#include "pass/read_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/pass_test_support.h"

namespace zemra {

namespace {

using Files = std::map<std::string, std::string>;

constexpr const char* CHANGED = "Failed to read file a: File changed while it was read\n";

// Lines of one form, every third repeating the one before: `word` ("old", "new") is in
// every line, so a file rewritten from one form to the other has every line changed and
// keeps its size.
std::string lines_of(const std::string& word, int count = 60) {
  std::string text;
  for (int i = 0; i < count; ++i) text += word + " " + std::to_string(i - (i % 3 == 2)) + "\n";
  return text;
}

// The reads a pass over `input` in `mode` makes, in pieces of 7 bytes, when nothing changes
// it: where a test sets its change.
int64_t reads_of_clean_pass(const std::string& input, const PassMode& mode) {
  MemoryFileSystem clean;
  clean.read_chunk = 7;
  clean.files["a"] = input;
  EXPECT_EQ(run_pass(&clean, mode).message, "");
  return clean.reads;
}

uint64_t hash_of(std::string_view bytes, size_t piece) {
  ReadHash hash;
  for (size_t at = 0; at < bytes.size(); at += piece) hash.add(bytes.substr(at, piece));
  return hash.value();
}

// Bytes of more than two blocks of stripes, so that cuts and changes fall inside a stripe,
// across stripes and across blocks.
const std::string& hashed_bytes() {
  static const std::string bytes = pattern(5 * 1024 + 37);
  return bytes;
}

TEST(ReadHash, TheSameBytesGiveTheSameValueHoweverTheyAreCut) {
  const std::string& bytes = hashed_bytes();
  const uint64_t whole = hash_of(bytes, bytes.size());
  for (size_t piece : {1, 3, 7, 31, 63, 64, 65, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(hash_of(bytes, piece), whole);
  }
}

TEST(ReadHash, AnyChangeGivesAnotherValue) {
  const std::string& bytes = hashed_bytes();
  const uint64_t whole = hash_of(bytes, bytes.size());
  const size_t size = bytes.size();
  // The same bytes, elsewhere: two pieces of `length` at `a` and `b` trade places.
  auto swapped = [&](size_t a, size_t b, size_t length) {
    std::string other = bytes;
    EXPECT_NE(other.substr(a, length), other.substr(b, length));
    std::swap_ranges(other.begin() + a, other.begin() + a + length, other.begin() + b);
    return other;
  };
  std::vector<std::string> others = {
      bytes.substr(0, size - 1),  bytes + '\0', bytes.substr(0, 1024) + std::string(64, '\0'),
      swapped(0, 8, 8),            // two words of a stripe
      swapped(0, 64, 64),          // two stripes of a block
      swapped(0, 1024, 1024),      // two blocks
      swapped(64, 1024 + 64, 64),  // a stripe's place in two blocks
  };
  for (size_t at : {size_t{0}, size_t{7}, size_t{63}, size_t{64}, size_t{1023}, size_t{1024},
                    size_t{3000}, size - 1}) {
    for (char bit : {1, -128}) {
      std::string changed = bytes;
      changed[at] ^= bit;
      others.push_back(changed);
    }
  }
  for (size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    EXPECT_NE(hash_of(others[i], 7), whole);
  }
  EXPECT_NE(hash_of("", 1), hash_of(std::string(1, '\0'), 1));
  EXPECT_NE(hash_of(std::string(64, '\0'), 64), hash_of(std::string(65, '\0'), 64));
}

struct Overlap {
  PassMode mode;
  bool leases;         // the input grants a watch, as a file with a read lease does
  int64_t reads_back;  // the rewrite comes this many reads before the pass's last
};

std::string overlap_label(const Overlap& o) {
  return mode_label(o.mode) + (o.leases ? ", watched" : ", hashed") + ", " +
         std::to_string(o.reads_back) + " reads before the end";
}

// A same-size rewrite of the whole input while the pass reads it, in -k and -s8, with the
// input watched and without: the lines read before it are the old ones, those after it the
// new ones. No output of either kind is placed, and the pass says why. A watched input is
// read once more, hashed, after its watch broke: it is rewritten again under that read.
TEST(ReadCheck, NoResultFromAFileRewrittenUnderTheRead) {
  const std::string before = lines_of("old");
  const std::string after = lines_of("new");
  ASSERT_EQ(before.size(), after.size());
  // The reads of the pass alone, without a split's count.
  const int64_t one_pass_reads = reads_of_clean_pass(before, PassMode{true, 0});
  std::vector<Overlap> overlaps;
  for (PassMode mode : {PassMode{true, 0}, PassMode{false, 8}}) {
    for (bool leases : {false, true}) {
      for (int64_t back : {2, 8, 16, 30}) overlaps.push_back({mode, leases, back});
    }
  }
  for (const Overlap& o : overlaps) {
    SCOPED_TRACE(overlap_label(o));
    const int64_t clean_reads = reads_of_clean_pass(before, o.mode);
    MemoryFileSystem fs;
    fs.read_chunk = 7;
    fs.leases = o.leases;
    fs.files["a"] = before;
    fs.rewrites = {{clean_reads - o.reads_back, -1, after}};
    if (o.leases) {
      fs.rewrites.push_back({clean_reads + one_pass_reads - o.reads_back, -1, lines_of("mid")});
    }
    PassResult result = run_pass(&fs, o.mode);
    EXPECT_GT(fs.reads, fs.rewrites.back().at_read + 1) << "nothing was read after the rewrite";
    EXPECT_EQ(result.message, CHANGED);
    EXPECT_TRUE(result.io_error);
    EXPECT_TRUE((fs.files == Files{{"a", fs.rewrites.back().bytes}})) << "an output was placed";
  }
}

// A watched input rewritten once under the read is read again, hashed, and gives the result
// of the new version whole.
TEST(ReadCheck, AWatchedInputRewrittenOnceIsReadAgain) {
  const std::string before = lines_of("old");
  const std::string after = lines_of("new");
  for (PassMode mode : {PassMode{true, 0}, PassMode{false, 8}}) {
    SCOPED_TRACE(mode_label(mode));
    const int64_t clean_reads = reads_of_clean_pass(before, mode);
    MemoryFileSystem fs;
    fs.read_chunk = 7;
    fs.leases = true;
    fs.files["a"] = before;
    fs.rewrites = {{clean_reads - 8, -1, after}};
    PassResult result = run_pass(&fs, mode);
    EXPECT_GT(fs.reads, clean_reads) << "the input was not read again";
    EXPECT_EQ(result.message, "");
    ModelResult model = model_pass(after, LineEndRule::kBytes, mode.split_parts);
    EXPECT_EQ(result.duplicates, model.duplicates);
    Files expected{{"a", after}};
    if (mode.keep_input) {
      expected["a.zem"] = model.joined();
    } else {
      for (size_t part = 0; part < model.parts.size(); ++part) {
        expected["a." + std::to_string(part)] = model.parts[part];
      }
    }
    EXPECT_TRUE(fs.files == expected) << "the result is not the new version's";
  }
}

// Lines a writer adds while the pass reads the input: the bytes read come back the same,
// so a result of the file as it grew stands when they end at a line end. Under a watch,
// which cannot tell an append, the input is read again, hashed. Any other change fails.
TEST(ReadCheck, AFileThatOnlyGrewUnderTheReadStandsOnlyAtALineEnd) {
  const std::string before = lines_of("old");
  struct Case {
    const char* label;
    std::string after;
    bool leases;
    bool stands;
  };
  std::string rewritten_and_grown = lines_of("new") + "more\n";
  const std::vector<Case> cases = {
      {"whole lines appended", before + "old 59\nmore\n", false, true},
      {"half a line appended", before + "mo", false, false},
      {"rewritten and grown", rewritten_and_grown, false, false},
      {"whole lines appended under a watch", before + "more\n", true, true},
      {"half a line appended under a watch", before + "mo", true, false},
  };
  for (PassMode mode : {PassMode{true, 0}, PassMode{false, 8}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode_label(mode) + ": " + c.label);
      MemoryFileSystem fs;
      fs.read_chunk = 7;
      fs.leases = c.leases;
      fs.files["a"] = before;
      // The last read but two: the pass goes on to read what was added.
      const int64_t clean_reads = reads_of_clean_pass(before, mode);
      fs.rewrites = {{clean_reads - 3, -1, c.after}};
      PassResult result = run_pass(&fs, mode);
      ModelResult model = model_pass(c.after, LineEndRule::kBytes, 0);
      if (c.stands) {
        EXPECT_EQ(result.message, "");
        EXPECT_EQ(result.duplicates, model.duplicates);
        std::string joined;
        for (int part = 0; part < 8; ++part) {
          auto it = fs.files.find(mode.keep_input ? "a.zem" : "a." + std::to_string(part));
          if (it != fs.files.end()) joined += it->second;
          if (mode.keep_input) break;
        }
        EXPECT_EQ(joined, model.joined());
      } else {
        EXPECT_EQ(result.message, CHANGED);
        EXPECT_TRUE((fs.files == Files{{"a", c.after}})) << "an output was placed";
      }
    }
  }
}

// A stream has nothing to compare: what it gave is kept, as before.
TEST(ReadCheck, AStreamIsKeptAsRead) {
  MemoryFileSystem fs;
  fs.no_read_at = true;
  fs.read_chunk = 7;
  fs.files["a"] = lines_of("old");
  fs.rewrites = {{10, -1, lines_of("new")}};
  PassResult result = run_pass(&fs, PassMode{true, 0});
  EXPECT_EQ(result.message, "");
  std::string mixed = lines_of("old").substr(0, 70) + lines_of("new").substr(70);
  EXPECT_EQ(fs.files["a.zem"], model_pass(mixed, LineEndRule::kBytes, 0).joined());
}

// A split that fails on the way keeps the parts it completed only when they were made from
// the input as it was read.
TEST(ReadCheck, PartsCompletedBeforeAFailureStayOnlyFromAnUnchangedInput) {
  const std::string before = lines_of("old");
  for (bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "rewritten before the failure" : "unchanged");
    const int64_t clean_reads = reads_of_clean_pass(before, PassMode{false, 4});
    MemoryFileSystem fs;
    fs.read_chunk = 7;
    fs.files["a"] = before;
    fs.fail_read_at = clean_reads - 4;  // in the last part
    if (rewritten) {
      fs.rewrites = {{clean_reads - 6, -1, lines_of("new")}};
    }
    PassResult result = run_pass(&fs, PassMode{false, 4});
    EXPECT_EQ(result.message, "Failed to read file a: Input/output error\n");
    ModelResult model = model_pass(before, LineEndRule::kBytes, 4);
    for (int part = 0; part < 3; ++part) {
      std::string name = "a." + std::to_string(part);
      if (rewritten) {
        EXPECT_EQ(fs.files.count(name), 0u) << name << " was placed";
      } else {
        EXPECT_EQ(fs.files[name], model.parts[static_cast<size_t>(part)]);
      }
    }
    EXPECT_EQ(fs.files.count("a.3"), 0u);
  }
}

// A split of more parts than may wait places them in batches of OUTPUTS_WAITING_OPEN_MAX,
// each once the input is as it was read so far. A rewrite near the end refuses the parts
// of the last batch, and those placed before it are the input's as it was; lines added
// early are told from a rewrite at every batch.
TEST(ReadCheck, ManyPartsArePlacedInBatchesFromTheInputAsRead) {
  std::string before, after;
  for (int i = 0; i < 600; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  const PassMode mode{false, 300};
  const ModelResult unchanged = model_pass(before, LineEndRule::kBytes, mode.split_parts);
  ASSERT_GT(unchanged.parts.size(), 3 * size_t{OUTPUTS_WAITING_OPEN_MAX});
  for (const char* change : {"unchanged", "rewritten near the end", "grown early"}) {
    SCOPED_TRACE(change);
    const bool rewritten = change[0] == 'r';
    const int64_t clean_reads = reads_of_clean_pass(before, mode);
    MemoryFileSystem fs;
    fs.read_chunk = 7;
    fs.files["a"] = before;
    ModelResult model = unchanged;
    if (rewritten) {
      fs.rewrites = {{clean_reads - 20, -1, after}};
    } else if (change[0] == 'g') {
      fs.rewrites = {{clean_reads / 8, -1, before + "more\n"}};
      model = model_pass(before + "more\n", LineEndRule::kBytes, mode.split_parts);
    }
    PassResult result = run_pass(&fs, mode);
    EXPECT_EQ(result.message, rewritten ? CHANGED : "");
    size_t placed = 0;
    while (fs.files.count("a." + std::to_string(placed)) != 0) ++placed;
    EXPECT_EQ(fs.files.size(), placed + 1) << "the parts placed are not the first ones";
    if (rewritten) {
      EXPECT_EQ(placed % OUTPUTS_WAITING_OPEN_MAX, 0u);
      EXPECT_GE(placed, size_t{OUTPUTS_WAITING_OPEN_MAX});
      EXPECT_LT(placed, model.parts.size());
    } else {
      EXPECT_EQ(placed, model.parts.size());
    }
    for (size_t part = 0; part < placed; ++part) {
      EXPECT_EQ(fs.files["a." + std::to_string(part)], model.parts[part]) << "part " << part;
    }
  }
}

}  // namespace

}  // namespace zemra
