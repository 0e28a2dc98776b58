// libFuzzer target for the file pass: runs process_file on the in-memory file system over
// arbitrary bytes, read sizes, modes and injected faults, and checks every file left behind,
// the counters and the message against a small model of what the pass must do.
//
// Input layout (missing header bytes read as 0):
//   [0] mode: % 3 gives 0 in place, 1 keep (-k), 2 split (-sN); bit 0x80 also sets
//       keep_input when splitting; bit 0x40 puts stale outputs from an earlier run beside
//       the input; bit 0x20 follows every line of the file's bytes with two copies that
//       differ from it in one byte, so near misses of every length reach the line compare
//   [1] N: % 8 picks 1, 2, 3, 7, -2, -1, 5, or the 32-bit little-endian value in [2..5]
//   [2..5] the arbitrary N (0 is taken as 1, since 0 means no splitting)
//   [6] line-end rule, the translation of CR LF (the line end itself is the LF byte under
//       either): bit 0 set gives kCrLf; bit 1 makes the input a pipe, which cannot be read
//       by offset (but with -sN, which reads its input twice)
//   [7] read chunk: 0 gives SIZE_MAX, 255 gives 1 MiB, anything else that many bytes
//   [8] fault: % 8 gives none, read, write, close, rename, refuse create, sync, rewind
//   [9] the fault's number: the read or write call, or the part refused
//   [10...] the file's bytes

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pass/byte_buffer.h"
#include "pass/line_count.h"
#include "pass/parallel_split.h"
#include "pass/process_file.h"
#include "tests/escaped.h"
#include "tests/line_model.h"
#include "tests/memory_file_system.h"
#include "tests/threads_for_test.h"

namespace zemra {
namespace {

constexpr size_t HEADER_SIZE = 10;
constexpr const char* INPUT_NAME = "in";

enum class Mode { kInPlace, kKeep, kSplit };
enum class Fault { kNone, kRead, kWrite, kClose, kRename, kRefuseCreate, kSync, kRewind };

struct Case {
  Mode mode = Mode::kInPlace;
  bool keep_flag = false;
  bool stale_outputs = false;
  int32_t split_parts = 0;
  LineEndRule rule = LineEndRule::kBytes;
  bool pipe = false;
  size_t read_chunk = SIZE_MAX;
  Fault fault = Fault::kNone;
  uint8_t fault_number = 0;
  std::string data;
};

// Each line (the bytes up to an LF, or the rest) followed twice by a copy of itself with
// one byte changed, the byte and the bit chosen by the line's number.
std::string with_near_copies(const std::string& data) {
  std::string out;
  size_t start = 0;
  for (size_t number = 0; start < data.size(); ++number) {
    size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    std::string line = data.substr(start, end - start);
    std::string near = line;
    near[number % near.size()] ^= static_cast<char>(number % 2 == 0 ? 0x01 : 0x80);
    out += line + near + near;
    start = end;
  }
  return out;
}

Case decode(const uint8_t* bytes, size_t size) {
  uint8_t h[HEADER_SIZE] = {};
  for (size_t i = 0; i < HEADER_SIZE && i < size; ++i) h[i] = bytes[i];
  Case c;
  c.mode = static_cast<Mode>(h[0] % 3);
  c.keep_flag = (h[0] & 0x80) != 0;
  c.stale_outputs = (h[0] & 0x40) != 0;
  if (c.mode == Mode::kSplit) {
    static constexpr int32_t CHOICES[] = {1, 2, 3, 7, -2, -1, 5};
    if (h[1] % 8 < 7) {
      c.split_parts = CHOICES[h[1] % 8];
    } else {
      uint32_t n =
          uint32_t{h[2]} | uint32_t{h[3]} << 8 | uint32_t{h[4]} << 16 | uint32_t{h[5]} << 24;
      c.split_parts = n == 0 ? 1 : static_cast<int32_t>(n);
    }
  }
  c.rule = (h[6] & 1) != 0 ? LineEndRule::kCrLf : LineEndRule::kBytes;
  c.pipe = (h[6] & 2) != 0 && c.mode != Mode::kSplit;
  c.read_chunk = h[7] == 0 ? SIZE_MAX : h[7] == 255 ? size_t{1} << 20 : h[7];
  c.fault = static_cast<Fault>(h[8] % 8);
  c.fault_number = h[9];
  if (size > HEADER_SIZE)
    c.data.assign(reinterpret_cast<const char*>(bytes) + HEADER_SIZE, size - HEADER_SIZE);
  if ((h[0] & 0x20) != 0) c.data = with_near_copies(c.data);
  return c;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "pass_fuzz: %s\n", what.c_str());
  std::abort();
}

// Failures show files whole: the difference may lie anywhere in them.
void expect_files(const std::map<std::string, std::string>& expected,
                  const std::map<std::string, std::string>& actual) {
  if (expected == actual) return;
  std::string text = "files differ\nexpected:\n";
  for (const auto& [name, data] : expected)
    text += "  " + name + " = \"" + escaped(data, SIZE_MAX) + "\"\n";
  text += "actual:\n";
  for (const auto& [name, data] : actual)
    text += "  " + name + " = \"" + escaped(data, SIZE_MAX) + "\"\n";
  fail(text);
}

void expect_equal(uint64_t expected, uint64_t actual, const char* what) {
  if (expected != actual) {
    fail(std::string(what) + ": expected " + std::to_string(expected) + ", got " +
         std::to_string(actual));
  }
}

void expect_text(const std::string& expected, const std::string& actual, const char* what) {
  if (expected != actual) {
    fail(std::string(what) + ": expected \"" + escaped(expected, SIZE_MAX) + "\", got \"" +
         escaped(actual, SIZE_MAX) + "\"");
  }
}

std::string part_file(size_t index) {
  return std::string(INPUT_NAME) + "." + std::to_string(index);
}

}  // namespace

// The same split with its parts made side by side from stretches of the input, counted in
// chunks of a few bytes on two threads: the same files and duplicates as one part after
// another. Only an 8-bit input longer than the count's first block is counted in chunks.
void check_side_by_side(const Case& c, const std::map<std::string, std::string>& initial,
                        const std::map<std::string, std::string>& expected, uint64_t duplicates) {
  MemoryFileSystem fs(c.rule);
  fs.files = initial;
  fs.read_chunk = c.read_chunk;
  std::unique_ptr<ReadableFile> input;
  if (!fs.open_read(INPUT_NAME, &input).is_ok()) fail("side by side: cannot open the input");
  ByteBuffer buffer;
  if (!buffer.reserve(8)) fail("side by side: no memory");
  uint64_t lines = 0;
  LineMap map;
  if (!count_lines_in_chunks(input.get(), &buffer, ChunkShape{5, 2, 2}, &lines, &map).is_ok()) {
    fail("side by side: the count failed");
  }
  if (!map.by_offset) return;
  PassResult report;
  ThreadsAllowedForTest allowed(2 + c.fault_number % 2);
  if (!split_in_parallel(INPUT_NAME, input.get(), &fs, map, lines_per_part(lines, c.split_parts),
                         c.split_parts, nullptr, &report)) {
    fail("side by side: the split failed");
  }
  expect_files(expected, fs.files);
  expect_text("", report.message, "side by side: message");
  expect_equal(duplicates, report.duplicates, "side by side: duplicates");
}

// A fresh storage holding the input (and stale outputs) of the case, with its fault armed.
// Returns the name whose creation is refused, if any.
std::string arm(const Case& c, MemoryFileSystem* fs) {
  const std::string input = INPUT_NAME;
  fs->files[input] = c.data;
  if (c.stale_outputs) {
    fs->files[input + ".zem"] = "stale zem\n";
    for (size_t i = 0; i < 3; ++i) fs->files[part_file(i)] = "stale " + std::to_string(i) + "\n";
  }
  fs->read_chunk = c.read_chunk;
  fs->no_read_at = c.pipe;
  std::string refused;
  switch (c.fault) {
    case Fault::kNone:
      break;
    case Fault::kRead:
      fs->fail_read_at = c.fault_number;
      break;
    case Fault::kWrite:
      fs->fail_write_at = c.fault_number;
      break;
    case Fault::kClose:
      fs->fail_close = true;
      break;
    case Fault::kRename:
      fs->fail_rename = true;
      break;
    case Fault::kRefuseCreate:
      refused = c.mode == Mode::kSplit ? part_file(c.fault_number % 16) : input + ".zem";
      fs->refuse_create.insert(refused);
      break;
    case Fault::kSync:
      fs->fail_sync = true;
      break;
    case Fault::kRewind:
      fs->fail_rewind = true;
      break;
  }
  return refused;
}

PassRequest request_of(const Case& c) {
  PassRequest request;
  request.name = INPUT_NAME;
  request.split_parts = c.split_parts;
  request.keep_input = c.mode == Mode::kKeep || (c.mode == Mode::kSplit && c.keep_flag);
  return request;
}

// The names the pass asked outputs for, in order; each must be the next the mode calls for.
std::vector<std::string> created_outputs(const Case& c, const MemoryFileSystem& fs) {
  std::vector<std::string> created;
  for (const std::string& entry : fs.log) {
    if (entry.rfind("create ", 0) == 0) created.push_back(entry.substr(7));
  }
  const std::string input = INPUT_NAME;
  for (size_t i = 0; i < created.size(); ++i) {
    // In place the result's final name is the input's own.
    std::string wanted = c.mode == Mode::kSplit     ? part_file(i)
                         : c.mode == Mode::kInPlace ? input
                                                    : input + ".zem";
    expect_text(wanted, created[i], "created output");
  }
  return created;
}

// Whether the log has an entry that starts with `what`.
bool logged(const MemoryFileSystem& fs, const std::string& what) {
  for (const std::string& entry : fs.log) {
    if (entry.rfind(what, 0) == 0) return true;
  }
  return false;
}

// Which fault, if any, the pass ran into.
Fault fired_fault(const Case& c, const MemoryFileSystem& fs,
                  const std::vector<std::string>& created, const std::string& refused) {
  switch (c.fault) {
    case Fault::kNone:
      return Fault::kNone;
    case Fault::kRead:
      return fs.reads > fs.fail_read_at ? Fault::kRead : Fault::kNone;
    case Fault::kWrite:
      return fs.writes > fs.fail_write_at ? Fault::kWrite : Fault::kNone;
    case Fault::kClose:
      // Every output that is closed fails its close; one left unwritten is not closed.
      return logged(fs, "close ") ? Fault::kClose : Fault::kNone;
    case Fault::kRename:
      // Every output that is complete is committed, and every commit is refused.
      return logged(fs, "commit ") ? Fault::kRename : Fault::kNone;
    case Fault::kSync:
      return logged(fs, "sync ") ? Fault::kSync : Fault::kNone;
    case Fault::kRewind:
      return c.mode == Mode::kSplit ? Fault::kRewind : Fault::kNone;
    case Fault::kRefuseCreate:
      for (const std::string& name : created) {
        if (name == (c.mode == Mode::kInPlace ? std::string(INPUT_NAME) : refused)) {
          return Fault::kRefuseCreate;
        }
      }
      return Fault::kNone;
  }
  return Fault::kNone;
}

// What a correct pass leaves and reports.
struct Expected {
  std::map<std::string, std::string> files;
  std::string message;
  bool io_error = false;
  bool output_created = true;
  // The lines the pass dropped before it stopped. Only after a write error is it known
  // within bounds: the failure comes to light when the next block is handed out, at a
  // line that depends on where the buffers lie in memory.
  uint64_t duplicates = 0;
  uint64_t duplicates_max = 0;
};

Expected expected_outcome(const Case& c, bool held, const ModelResult& model,
                          const MemoryFileSystem& fs,
                          const std::map<std::string, std::string>& initial,
                          const std::vector<std::string>& created, const std::string& refused,
                          Fault fired) {
  const bool splitting = c.mode == Mode::kSplit;
  const bool in_place = c.mode == Mode::kInPlace;
  const std::string input = INPUT_NAME;
  const std::string zem = input + ".zem";
  Expected e{initial, "", false, true, model.duplicates, model.duplicates};
  auto keep_parts = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) e.files[part_file(i)] = model.parts[i];
  };
  // The reads made before the first output was asked for: the pre-count's.
  int64_t precount_reads =
      fs.reads_before_first_create < 0 ? fs.reads : fs.reads_before_first_create;
  // The bytes the pass itself read, after the pre-count's (which reads by offset past its
  // first block).
  uint64_t pass_bytes = fs.bytes_read - static_cast<uint64_t>(std::max<int64_t>(
                                            fs.bytes_read_before_first_create, 0));
  bool before_output = (fired == Fault::kRead && fs.fail_read_at < precount_reads) ||
                       fired == Fault::kRewind ||
                       (fired == Fault::kRefuseCreate && created.size() == 1);
  if (before_output) {
    // Nothing is created, nothing counted.
    e.output_created = false;
    e.duplicates = e.duplicates_max = 0;
    if (fired == Fault::kRead) e.message = "Failed to read file in: Input/output error\n";
    if (fired == Fault::kRewind) e.message = "Failed to read file in: Illegal seek\n";
    if (fired == Fault::kRefuseCreate) e.message = "Failed to create file " + refused + "\n";
    e.io_error = fired != Fault::kRefuseCreate;
    expect_equal(fired == Fault::kRefuseCreate ? 1 : 0, created.size(), "outputs created");
  } else if (fired == Fault::kRefuseCreate) {
    // A later part cannot be created: the parts before it are complete and stay, and the
    // line that would have opened it was not tested.
    size_t refused_part = created.size() - 1;
    e.message = "Failed to create split file " + std::to_string(refused_part) + "\n";
    keep_parts(refused_part);
    e.duplicates = e.duplicates_max = model.duplicates_in_parts(refused_part);
  } else if (fired == Fault::kRename) {
    // The first complete output cannot take its name: nothing is placed anywhere, and it
    // is named by the name it could not take.
    // Held for their turn, or a split's parts waiting for its last, the later outputs were
    // made before the first was refused.
    if (!held && !splitting) expect_equal(1, created.size(), "outputs created");
    e.message = "Failed to write file " + created[0] + ": Permission denied\n";
    e.io_error = true;
    // It is refused as the pass finishes it, every line of it tested.
    if (splitting) e.duplicates = e.duplicates_max = model.duplicates_in_parts(1);
  } else if (fired != Fault::kNone) {
    // A read, write, sync or close error: the output being written is never placed, so
    // its name keeps what it held; the parts completed before it stay, the input is
    // untouched. Until it is placed, the in-place result is known by the ".zem" name.
    if (created.empty()) fail("an output error with no output created");
    e.io_error = true;
    const std::string broken = in_place ? zem : created.back();
    switch (fired) {
      case Fault::kRead:
        // Every whole line of the bytes read before the failing read was tested.
        e.message = "Failed to read file in: Input/output error\n";
        e.duplicates = e.duplicates_max = model.duplicates_within(pass_bytes);
        break;
      case Fault::kWrite:
        e.message = "Failed to write file " + broken + ": No space left on device\n";
        e.duplicates = model.duplicates_in_parts(created.size() - 1);
        e.duplicates_max = std::min(
            model.duplicates_in_parts(created.size()),
            pass_bytes == c.data.size() ? model.duplicates : model.duplicates_within(pass_bytes));
        break;
      default:
        // A sync or close fails as its output is finished: every line of it was tested.
        e.message = "Failed to write file " + broken + ": Input/output error\n";
        e.duplicates = e.duplicates_max = model.duplicates_in_parts(created.size());
        break;
    }
    if (splitting) keep_parts(created.size() - 1);
  } else if (splitting) {
    expect_equal(model.parts.size(), created.size(), "parts created");
    keep_parts(model.parts.size());
  } else if (in_place) {
    e.files[input] = model.joined();
  } else {
    e.files[zem] = model.joined();
  }
  return e;
}

void check_outcome(const Expected& e, const MemoryFileSystem& fs, const PassResult& report) {
  expect_files(e.files, fs.files);
  expect_text(e.message, report.message, "message");
  expect_equal(e.io_error, report.io_error, "io_error");
  expect_equal(e.output_created, report.output_created, "output_created");
  if (e.duplicates == e.duplicates_max) {
    expect_equal(e.duplicates, report.duplicates, "duplicates");
  } else if (report.duplicates < e.duplicates || report.duplicates > e.duplicates_max) {
    fail("duplicates " + std::to_string(report.duplicates) + " outside [" +
         std::to_string(e.duplicates) + ", " + std::to_string(e.duplicates_max) + "]");
  }
}

// What the run over `fs` left and reported, against what a correct pass gives for the
// faults it ran into; `held` when its outputs were held and placed afterwards. Returns
// what was expected.
Expected check_run(const Case& c, bool held, const ModelResult& model, const MemoryFileSystem& fs,
                   const std::map<std::string, std::string>& initial, const std::string& refused,
                   const PassResult& report) {
  std::vector<std::string> created = created_outputs(c, fs);
  expect_equal(0, static_cast<uint64_t>(fs.open_outputs), "outputs left open");
  if (c.mode != Mode::kSplit && fs.reads_before_first_create > 0) {
    fail("the pass read before its output existed");
  }
  Fault fired = fired_fault(c, fs, created, refused);
  Expected expected = expected_outcome(c, held, model, fs, initial, created, refused, fired);
  check_outcome(expected, fs, report);
  return expected;
}

// The same case with its outputs held and placed afterwards, as files done side by side
// are: what a correct pass gives for the faults that run met.
void check_held(const Case& c, const ModelResult& model) {
  MemoryFileSystem fs(c.rule);
  std::string refused = arm(c, &fs);
  const std::map<std::string, std::string> initial = fs.files;
  HeldPass held = process_file_held(request_of(c), &fs);
  PassResult report = place_held(&held);
  held = HeldPass();
  check_run(c, true, model, fs, initial, refused, report);
}

int fuzz_one_input(const uint8_t* bytes, size_t size) {
  const Case c = decode(bytes, size);
  // What a correct pass writes, worked out the plain way by the tests' line model.
  const ModelResult model = model_pass(c.data, c.rule, c.split_parts);
  const bool splitting = c.mode == Mode::kSplit;
  if (splitting && model.parts.size() > static_cast<uint32_t>(c.split_parts)) {
    fail("the model opened more than N parts");
  }

  MemoryFileSystem fs(c.rule);
  std::string refused = arm(c, &fs);
  const std::map<std::string, std::string> initial = fs.files;
  PassResult report = process_file(request_of(c), &fs);

  Expected expected = check_run(c, false, model, fs, initial, refused, report);
  check_held(c, model);
  if (splitting && expected.message.empty()) {
    check_side_by_side(c, initial, expected.files, model.duplicates);
  }
  return 0;
}

}  // namespace zemra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  return zemra::fuzz_one_input(bytes, size);
}
