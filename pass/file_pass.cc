#include "pass/file_pass.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "pass/byte_buffer.h"
#include "pass/line_rule.h"
#include "pass/newline_scan.h"
#include "pass/output.h"
#include "pass/output_name.h"
#include "pass/split.h"

namespace {

constexpr uint64_t NO_PART_SWITCH = std::numeric_limits<uint64_t>::max();

PassReport report(std::string message, bool io_error) {
  return PassReport{std::move(message), io_error};
}

PassReport read_failed(const std::string& name, const Status& status) {
  return report("Failed to read file " + name + ": " + status.reason() + "\n", true);
}

PassReport write_failed(const Output& output) {
  return report("Failed to write file " + output.name() + ": " + output.error().reason() + "\n",
                true);
}

// One file's pass from its first line to its end: the line scan, the duplicate test,
// the part switch and the writes.
class Pass {
 public:
  Pass(RunState* state, FileSystem* fs, const std::string& name, ReadableFile* input,
       uint64_t lines_per_part)
      : state_(state),
        fs_(fs),
        name_(name),
        input_(input),
        rule_(fs->line_end_rule()),
        lines_per_part_(lines_per_part) {}

  // Runs the pass into `output`, which is open on the first output file. Returns an
  // empty report on success; otherwise the current output is already discarded when the
  // failure left it incomplete.
  PassReport run(Output* output);

 private:
  // Adds the bytes [from, to) of the buffer to the output.
  bool emit(const char* from, const char* to) {
    return from == to || output_->append(std::string_view(from, static_cast<size_t>(to - from)));
  }
  bool next_part();

  RunState* state_;
  FileSystem* fs_;
  const std::string& name_;
  ReadableFile* input_;
  LineEndRule rule_;
  uint64_t lines_per_part_;
  Output* output_ = nullptr;
  uint64_t part_index_ = 0;
  bool part_create_failed_ = false;
};

// Closes the current part and opens the next one.
bool Pass::next_part() {
  if (!output_->finish(false)) return false;
  ++part_index_;
  std::string next = part_name(name_, part_index_);
  std::unique_ptr<WritableFile> file;
  if (!fs_->create_write(next, *input_, CreateMode::kBeside, &file).is_ok()) {
    part_create_failed_ = true;
    return false;
  }
  return output_->start(std::move(file), std::move(next));
}

PassReport Pass::run(Output* output) {
  output_ = output;
  ByteBuffer buffer;
  ByteBuffer held;  // the last line written, once the buffer no longer holds it
  std::string_view last;
  bool have_last = false;
  bool last_in_buffer = false;
  uint64_t part_line_count = 0;
  size_t start = 0;      // where the unread lines begin in the buffer
  size_t filled = 0;     // bytes from there on
  size_t scan_from = 0;  // the bytes before it are known to hold no LF
  uint64_t offset = 0;   // bytes read from the input
  bool at_end = false;
  NewlineFinder finder;

  auto fail_output = [&]() {
    if (part_create_failed_) {
      return report("Failed to create split file " + std::to_string(part_index_) + "\n", false);
    }
    PassReport failed = write_failed(*output_);
    output_->discard(fs_);
    return failed;
  };

  // A read error, or no memory for a long line: the output so far is incomplete.
  // A write that failed before it is reported first: it came first.
  auto fail_input = [&](const Status& status) {
    if (!output_->settle()) return fail_output();
    output_->discard(fs_);
    return read_failed(name_, status);
  };

  if (!buffer.reserve(READ_BLOCK_SIZE + COPY_ALIGNMENT)) {
    return fail_input(Status::error("Cannot allocate memory"));
  }
  for (;;) {
    char* data = buffer.data() + start;
    const char* end = data + filled;
    const char* pos = data;
    const char* run_start = data;  // start of the kept lines not yet given to the output
    finder.reset(data + scan_from, end);
    while (pos < end) {
      // Every line ends at the next LF, so the finder's LFs come line by line.
      const char* newline = finder.next();
      const char* line_end;
      if (newline != nullptr) {
        line_end = newline + 1;
      } else if (at_end) {
        line_end = end;
      } else {
        break;
      }
      std::string_view line(pos, static_cast<size_t>(line_end - pos));
      bool keep = true;
      if (have_last) {
        uint64_t before = part_line_count++;
        if (before >= lines_per_part_) {
          if (!emit(run_start, pos) || !next_part()) return fail_output();
          run_start = pos;
          part_line_count = 0;
        }
        keep = !lines_equal(last, line, rule_);
      } else {
        part_line_count = 1;
        have_last = true;
      }
      if (keep) {
        last = line;
        last_in_buffer = true;
        if (needs_crlf_end(line, rule_)) {
          if (!emit(run_start, line_end - 1) || !output_->append("\r\n")) return fail_output();
          run_start = line_end;
        }
      } else {
        ++state_->duplicates;
        if (!emit(run_start, pos)) return fail_output();
        run_start = line_end;
      }
      pos = line_end;
    }
    if (!emit(run_start, pos)) return fail_output();
    if (at_end) break;

    // The refill overwrites the buffer: keep the last line written, and move the
    // unfinished line to the front.
    if (last_in_buffer) {
      if (!held.assign(last)) {
        return fail_input(Status::error("Cannot allocate memory"));
      }
      last = held.view();
      last_in_buffer = false;
    }
    size_t unfinished = static_cast<size_t>(end - pos);
    size_t kept_at = start + static_cast<size_t>(pos - data);
    if (buffer.capacity() < unfinished + COPY_ALIGNMENT + READ_BLOCK_SIZE) {
      // A long line: grow by at least an eighth, so memory stays close to the line's size.
      size_t wanted = std::max(unfinished + COPY_ALIGNMENT + READ_BLOCK_SIZE,
                               buffer.capacity() + buffer.capacity() / 8);
      if (!buffer.reserve(wanted)) {
        return fail_input(Status::error("Cannot allocate memory"));
      }
    }
    // The next read lands just after the unfinished line, at an address that suits the
    // input offset it comes from.
    start = copy_gap(buffer.data(), offset - unfinished);
    if (unfinished > 0 && kept_at != start) {
      std::memmove(buffer.data() + start, buffer.data() + kept_at, unfinished);
    }
    filled = unfinished;
    scan_from = unfinished;
    char* read_at = buffer.data() + start + filled;
    size_t got = 0;
    Status status = input_->read(read_at, buffer.capacity() - start - filled, &got);
    if (!status.is_ok()) {
      return fail_input(status);
    }
    if (got == 0) at_end = true;
    filled += got;
    offset += got;
  }
  return PassReport{};
}

}  // namespace

PassReport process_file(RunState* state, FileSystem* fs, const std::string& name) {
  std::unique_ptr<ReadableFile> input;
  if (!fs->open_read(name, &input).is_ok())
    return report("Failed to open file " + name + "\n", false);

  bool splitting = state->split_parts != 0;
  bool replacing = !splitting && !state->keep_input;
  uint64_t per_part = NO_PART_SWITCH;
  std::string output_name;
  if (splitting) {
    // The pre-count reads the input once more, so an input that cannot be read twice is
    // refused here rather than giving empty parts.
    ByteBuffer scratch;
    uint64_t total = 0;
    if (!scratch.reserve(READ_BLOCK_SIZE + COPY_ALIGNMENT))
      return read_failed(name, Status::error("Cannot allocate memory"));
    // Rewound first as well, so that a pipe is refused before its bytes are used up.
    Status status = input->rewind();
    if (status.is_ok()) status = count_lines(input.get(), &scratch, &total);
    if (status.is_ok()) status = input->rewind();
    if (!status.is_ok()) return read_failed(name, status);
    per_part = lines_per_part(total, state->split_parts);
    output_name = part_name(name, 0);
  } else {
    output_name = zem_name(name);
  }

  std::unique_ptr<WritableFile> file;
  CreateMode mode = replacing ? CreateMode::kReplacement : CreateMode::kBeside;
  if (!fs->create_write(output_name, *input, mode, &file).is_ok()) {
    return report("Failed to create file " + output_name + "\n", false);
  }
  ++state->files_done;

  Output output;
  if (!output.start(std::move(file), output_name)) {
    PassReport failed = write_failed(output);
    output.discard(fs);
    return failed;
  }
  Pass pass(state, fs, name, input.get(), per_part);
  PassReport result = pass.run(&output);
  if (!result.message.empty()) return result;
  // A replacement is made durable before it takes the input's name.
  if (!output.finish(replacing)) {
    PassReport failed = write_failed(output);
    output.discard(fs);
    return failed;
  }
  if (replacing) {
    // One rename replaces the input; when it fails the input stays as it was and the
    // result stays under the ".zem" name. The input is closed first: Windows refuses to
    // replace a file that is still open.
    input.reset();
    (void)fs->rename_replace(output_name, name);
  }
  return PassReport{};
}
