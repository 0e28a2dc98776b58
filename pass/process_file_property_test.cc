#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pass/process_file.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/pass_test_support.h"

namespace zemra {

namespace {

using namespace std::string_literals;

// Fixed so that a failure can be run again; each case seeds its own generator with
// SEED + case number, so one case can be replayed alone.
constexpr uint64_t SEED = 0x7a656d7261;  // "zemra"
constexpr int CASES = 4000;

struct RandomCase {
  std::string input;
  LineEndRule rule = LineEndRule::kBytes;
  PassMode mode;
  size_t chunk = SIZE_MAX;
};

// Only the raw engine output is used: its sequence is fixed by the standard, unlike the
// library's distributions.
size_t pick(std::mt19937_64& rng, size_t n) {
  return static_cast<size_t>(rng() % n);
}

RandomCase random_case(uint64_t seed) {
  // Few distinct lines, so duplicates are common; NULs and CRs among them.
  static const std::vector<std::string> PIECES = {
      "A", "B", "a", "", "A ", "A\r", "\r", "\0"s, "A\0"s, "\0A"s, "AB", "\rA", "A\rB",
  };
  static const std::vector<int32_t> SPLITS = {1, 2, 3, 7, -2};
  static const std::vector<size_t> CHUNKS = {1, 2, 3, 4, 5, 7, 8, 13, 64, SIZE_MAX};
  std::mt19937_64 rng(seed);
  RandomCase c;
  c.rule = pick(rng, 2) == 0 ? LineEndRule::kBytes : LineEndRule::kCrLf;
  size_t lines = pick(rng, 30);
  std::string previous;
  for (size_t i = 0; i < lines; ++i) {
    std::string line;
    if (i > 0 && pick(rng, 3) == 0) {
      line = previous;  // a run of duplicates
    } else {
      line = PIECES[pick(rng, PIECES.size())] + (pick(rng, 4) == 0 ? "\r\n" : "\n");
    }
    c.input += line;
    previous = line;
  }
  if (pick(rng, 3) == 0) c.input += PIECES[pick(rng, PIECES.size())];  // no final newline
  size_t mode = pick(rng, 4);
  c.mode.keep_input = mode == 1 || (mode >= 2 && pick(rng, 2) == 0);
  if (mode >= 2) c.mode.split_parts = SPLITS[pick(rng, SPLITS.size())];
  c.chunk = CHUNKS[pick(rng, CHUNKS.size())];
  return c;
}

std::string describe(int index, const RandomCase& c) {
  return "seed " + std::to_string(SEED) + ", case " + std::to_string(index) + ": " +
         (c.rule == LineEndRule::kCrLf ? "CR LF" : "bytes") + ", " + mode_label(c.mode) +
         ", chunk " + (c.chunk == SIZE_MAX ? "unlimited" : std::to_string(c.chunk)) + ", input \"" +
         escaped(c.input) + "\"";
}

// The same text in UTF-16, in a byte order picked by `seed`: each byte becomes one unit,
// some of them units whose bytes hold 0x0A or 0x00 without being U+000A, and now and then
// an odd final byte follows.
RandomCase in_utf16(RandomCase c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  bool big_end = pick(rng, 2) == 0;
  auto unit = [](char byte) -> char16_t {
    switch (byte) {
      case 'a':
        return 0x0A0A;
      case 'B':
        return 0x0A00;
      case ' ':
        return 0x0D0A;
      default:
        return static_cast<unsigned char>(byte);
    }
  };
  std::string bytes = big_end ? "\xFE\xFF" : "\xFF\xFE";
  for (char byte : c.input) {
    char16_t u = unit(byte);
    char high = static_cast<char>(u >> 8);
    char low = static_cast<char>(u & 0xFF);
    bytes += big_end ? high : low;
    bytes += big_end ? low : high;
  }
  static const std::vector<std::string> TAILS = {"", "", "", "\n", "\0"s, "\r"};
  c.input = bytes + TAILS[pick(rng, TAILS.size())];
  return c;
}

// Runs the pass over the case and compares all it leaves with the model.
void expect_model(const RandomCase& c) {
  MemoryFileSystem fs(c.rule);
  fs.read_chunk = c.chunk;
  fs.files["a"] = c.input;
  PassResult report = run_pass(&fs, c.mode);
  ModelResult model = model_pass(c.input, c.rule, c.mode.split_parts);
  EXPECT_EQ(report.message, "");
  EXPECT_FALSE(report.io_error);
  EXPECT_EQ(fs.files, model_files(c.input, model, c.mode));
  EXPECT_EQ(report.duplicates, model.duplicates);
  EXPECT_TRUE(report.output_created);
}

TEST(FilePassProperty, MatchesTheModel) {
  for (int i = 0; i < CASES && !HasFailure(); ++i) {
    RandomCase c = random_case(SEED + static_cast<uint64_t>(i));
    SCOPED_TRACE(describe(i, c));
    expect_model(c);
  }
}

TEST(FilePassProperty, MatchesTheModelInUtf16) {
  for (int i = 0; i < CASES && !HasFailure(); ++i) {
    uint64_t seed = SEED + static_cast<uint64_t>(2 * CASES + i);
    RandomCase c = in_utf16(random_case(seed), seed);
    SCOPED_TRACE(describe(2 * CASES + i, c) + " in UTF-16");
    expect_model(c);
  }
}

// With one read or write failing at a random point, the input stays, and what is left
// beside it is only what a clean run writes: whole parts, never a partial output.
TEST(FilePassProperty, FaultsLeaveInputAndOnlyWholeOutputs) {
  for (int i = 0; i < CASES / 4 && !HasFailure(); ++i) {
    RandomCase c = random_case(SEED + static_cast<uint64_t>(CASES + i));
    std::mt19937_64 rng(SEED ^ static_cast<uint64_t>(i));
    bool write_fault = pick(rng, 2) == 0;
    int64_t at = static_cast<int64_t>(pick(rng, 12));
    SCOPED_TRACE(describe(CASES + i, c) + (write_fault ? ", write " : ", read ") +
                 std::to_string(at) + " fails");
    MemoryFileSystem fs(c.rule);
    fs.read_chunk = c.chunk;
    fs.files["a"] = c.input;
    (write_fault ? fs.fail_write_at : fs.fail_read_at) = at;
    PassResult report = run_pass(&fs, c.mode);
    ModelResult model = model_pass(c.input, c.rule, c.mode.split_parts);
    std::map<std::string, std::string> whole = model_files(c.input, model, c.mode);
    if (report.message.empty()) {
      // The fault fell after the last read or write.
      EXPECT_EQ(fs.files, whole);
      continue;
    }
    EXPECT_TRUE(report.io_error);
    ASSERT_EQ(fs.files.count("a"), 1u);
    EXPECT_EQ(fs.files["a"], c.input) << "the input changed";
    for (const auto& [name, data] : fs.files) {
      if (name == "a") continue;
      ASSERT_EQ(whole.count(name), 1u) << name << " should not exist";
      EXPECT_EQ(data, whole[name]) << name << " is incomplete";
      EXPECT_NE(name, "a.zem") << "a.zem left after a failure";
    }
  }
}

// Lines of every length from 0 to 40 bytes beside copies that differ from them in one
// byte, at every position and by a low or a high bit, so that short lines compared with
// word loads and longer ones compared with memcmp both meet every near miss. Under kCrLf
// the lines end in CR LF and in LF alike.
TEST(FilePassProperty, LinesDifferingInOneByte) {
  for (LineEndRule rule : {LineEndRule::kBytes, LineEndRule::kCrLf}) {
    for (size_t length = 0; length <= 40; ++length) {
      std::string base;
      for (size_t i = 0; i < length; ++i) base += static_cast<char>('a' + i % 26);
      std::string input = base + "\n" + base + "\n";
      for (size_t at = 0; at < length; ++at) {
        for (char flip : {'\x01', '\x80'}) {
          std::string other = base;
          other[at] = static_cast<char>(other[at] ^ flip);
          input += other + "\n" + other + "\r\n" + base + "\n";
        }
      }
      input += base;  // the same bytes without a newline: never a duplicate
      for (size_t chunk : {size_t{3}, size_t{64}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(rule == LineEndRule::kCrLf ? "CR LF" : "bytes") + ", length " +
                     std::to_string(length) + ", chunk " + std::to_string(chunk));
        MemoryFileSystem fs(rule);
        fs.read_chunk = chunk;
        fs.files["a"] = input;
        PassMode mode{true, 0};
        PassResult report = run_pass(&fs, mode);
        ModelResult model = model_pass(input, rule, 0);
        EXPECT_EQ(report.message, "");
        EXPECT_EQ(fs.files, model_files(input, model, mode));
        EXPECT_EQ(report.duplicates, model.duplicates);
      }
    }
  }
}

}  // namespace

}  // namespace zemra
