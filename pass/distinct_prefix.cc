#include "pass/distinct_prefix.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "pass/byte_buffer.h"
#include "pass/distinct_scan.h"
#include "pass/line_scan.h"
#include "pass/ordered_window.h"
#include "pass/thread_pool.h"
#include "pass/utf16_text.h"

namespace zemra {

namespace {

constexpr uint64_t NO_LINE = UINT64_MAX;

// What one chunk found.
struct ChunkFind {
  uint64_t last_start = NO_LINE;  // the start of the last line found distinct, in order
  bool whole = false;             // every line that starts in the chunk was found distinct
};

size_t buffer_size(const PrefixShape& shape) {
  return static_cast<size_t>(shape.chunk_size) + 2 * shape.reach + COPY_ALIGNMENT + SCAN_SLACK;
}

// The first line that starts at or after `at` and before `end`, where `at` is not the
// file's start: the line before it ends at the LF before it. Null when none does.
const char* first_line_start(const char* at, const char* end) {
  if (at[-1] == ByteText::LINE_END) return at;
  const void* lf = std::memchr(at, ByteText::LINE_END, static_cast<size_t>(end - at));
  return lf == nullptr ? nullptr : static_cast<const char*>(lf) + 1;
}

// The start of the line that ends just before `line`, looked for back to `begin`, which is
// the file's start when `at_file_start`. Null when it starts before `begin`.
const char* line_before(const char* begin, const char* line, bool at_file_start) {
  for (const char* at = line - 1; at != begin; --at) {  // from its LF back
    if (at[-1] == ByteText::LINE_END) return at;
  }
  return at_file_start ? begin : nullptr;
}

// Tests the lines that start in the chunk at `from`, with the reach around it, read into
// `buffer`.
ChunkFind find_in_chunk(ReadableFile* input, ByteBuffer* buffer, uint64_t size, uint64_t from,
                        const PrefixShape& shape) {
  ChunkFind find;
  const uint64_t chunk_end = std::min(size, from + shape.chunk_size);
  const uint64_t read_from = from > shape.reach ? from - shape.reach : 0;
  const size_t wanted = static_cast<size_t>(std::min(size, chunk_end + shape.reach) - read_from);
  char* data = buffer->data() + copy_gap(buffer->data(), read_from);
  size_t got = 0;
  if (!input->read_at(read_from, data, wanted, &got).is_ok() || got < wanted) return find;
  if (from == 0 && detect_encoding(std::string_view(data, got)) != TextEncoding::kBytes) {
    return find;
  }
  const char* end = data + got;
  const char* first = data + (from - read_from);
  ScanLast last;  // before the file's first line: no line equals it
  if (from != 0) {
    // A line starts in the chunk after an LF at most at its next to last byte.
    first = first_line_start(first, data + (chunk_end - read_from) - 1);
    if (first == nullptr) {
      find.whole = true;
      return find;
    }
    const char* before = line_before(data, first, read_from == 0);
    if (before == nullptr) return find;
    last.set(std::string_view(before, static_cast<size_t>(first - before)));
  }
  DistinctRun run = scan_distinct_lines(first, end, UINT64_MAX, &last);
  if (run.lines != 0) find.last_start = read_from + static_cast<uint64_t>(last.data - data);
  find.whole = read_from + static_cast<uint64_t>(run.next - data) >= chunk_end;
  return find;
}

// Takes the chunks' finds in order, up to the first that is not whole.
class PrefixLedger {
 public:
  PrefixLedger(uint64_t known, size_t chunks, unsigned threads)
      : known_(known),
        finds_(2 * threads),
        window_(WindowRules{chunks, 2 * threads, [this](size_t index) { return add(index); }}) {}

  bool claim(size_t* index) { return window_.claim(index); }
  // The slot is its claimer's until the chunk is finished here.
  void finish(size_t index, ChunkFind find) {
    finds_[index % finds_.size()] = find;
    window_.finish(index);
  }
  // Once every chunk handed out is finished.
  uint64_t known() const { return known_; }

 private:
  // Called in order, one chunk at a time: false stops the window at a chunk not whole.
  bool add(size_t index) {
    const ChunkFind& find = finds_[index % finds_.size()];
    if (find.last_start != NO_LINE) known_ = std::max(known_, find.last_start);
    return find.whole;
  }

  uint64_t known_;
  std::vector<ChunkFind> finds_;
  OrderedWindow window_;  // last: made once what its settles touch is
};

}  // namespace

uint64_t distinct_prefix(ReadableFile* input, uint64_t size, const PrefixShape& shape) {
  if (size == 0 || shape.chunk_size == 0) return 0;
  ByteBuffer buffer;
  if (!buffer.reserve(buffer_size(shape))) return 0;
  // The first chunk alone: a file with a duplicate near its start costs no thread.
  ChunkFind first = find_in_chunk(input, &buffer, size, 0, shape);
  const uint64_t known = first.last_start == NO_LINE ? 0 : first.last_start;
  const uint64_t chunks = (size - 1) / shape.chunk_size + 1;
  if (!first.whole || chunks == 1) return known;
  const unsigned threads = std::max(shape.threads, 1u);
  PrefixLedger ledger(known, static_cast<size_t>(chunks - 1), threads);
  auto find_chunks = [&](ByteBuffer* own) {
    for (size_t index = 0; ledger.claim(&index);) {
      ledger.finish(index, find_in_chunk(input, own, size, (index + 1) * shape.chunk_size, shape));
    }
  };
  run_with_buffers(threads - 1, buffer_size(shape), &buffer, find_chunks);
  return ledger.known();
}

}  // namespace zemra
