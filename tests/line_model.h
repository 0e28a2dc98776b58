// A plain model of one file's pass that the tests compare the real pass with.

#ifndef ZEMRA_TESTS_LINE_MODEL_H_
#define ZEMRA_TESTS_LINE_MODEL_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "tests/escaped.h"

namespace zemra {

// A deliberately plain model of one file's pass, for tests to compare the real pass with:
// split the input into lines, drop each line equal to the last one written, and cut the
// lines read into parts by their position. It shares no code with the pass.

// One line of the input as the model read it.
struct ModelLine {
  uint64_t end = 0;           // the offset just past the line in the file
  bool has_newline = false;   // false only for a last line without one
  uint64_t dropped_upto = 0;  // the duplicates among the lines up to this one
};

struct ModelResult {
  std::vector<std::string> parts = {};  // exactly one entry without splitting
  uint64_t duplicates = 0;
  std::vector<uint64_t> part_duplicates = {};  // the lines dropped while each part was open
  std::vector<ModelLine> lines = {};

  // The duplicates in the first `count` parts: what a pass that stopped at the switch to
  // part `count`, or after it finished part `count` - 1, has found.
  uint64_t duplicates_in_parts(size_t count) const {
    uint64_t sum = 0;
    for (size_t i = 0; i < count && i < part_duplicates.size(); ++i) sum += part_duplicates[i];
    return sum;
  }

  // The duplicates among the lines ended by a newline within the first `bytes` of the
  // file: what a pass that has read those bytes and no more has found.
  uint64_t duplicates_within(uint64_t bytes) const {
    uint64_t count = 0;
    for (const ModelLine& line : lines) {
      if (line.end > bytes || !line.has_newline) break;
      count = line.dropped_upto;
    }
    return count;
  }

  // All parts one after the other: the single output without splitting.
  std::string joined() const {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
  }
};

// How the model reads a file: 8-bit text, or UTF-16 after a byte-order mark, where the
// newline is a 16-bit unit at an even offset and the mark heads every output.
struct ModelForm {
  std::string mark;
  size_t unit = 1;
  std::string lf = "\n";
  std::string crlf = "\r\n";
};

inline ModelForm model_form(std::string_view data) {
  using namespace std::string_literals;
  if (data.substr(0, 2) == "\xFF\xFE") return {"\xFF\xFE", 2, "\n\0"s, "\r\0\n\0"s};
  if (data.substr(0, 2) == "\xFE\xFF") return {"\xFE\xFF", 2, "\0\n"s, "\0\r\0\n"s};
  return {};
}

// Every newline ends a line; bytes after the last newline are one more line. `data` is
// the text after the mark.
inline std::vector<std::string> model_lines(std::string_view data, const ModelForm& form = {}) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i + form.unit <= data.size(); i += form.unit) {
    if (data.substr(i, form.unit) == form.lf) {
      lines.emplace_back(data.substr(start, i + form.unit - start));
      start = i + form.unit;
    }
  }
  if (start < data.size()) lines.emplace_back(data.substr(start));
  return lines;
}

// Whether `s` ends in `tail`, at a unit boundary.
inline bool ends_with(std::string_view s, std::string_view tail, size_t unit = 1) {
  return s.size() >= tail.size() && s.size() % unit == 0 &&
         s.substr(s.size() - tail.size()) == tail;
}

// The line as text mode reads it: under kCrLf a final CR LF becomes LF.
inline std::string model_text_line(const std::string& line, LineEndRule rule,
                                   const ModelForm& form = {}) {
  if (rule == LineEndRule::kCrLf && ends_with(line, form.crlf, form.unit)) {
    return line.substr(0, line.size() - form.crlf.size()) + form.lf;
  }
  return line;
}

// The line as text mode writes it: under kCrLf a final LF goes out as CR LF.
inline std::string model_written(const std::string& text_line, LineEndRule rule,
                                 const ModelForm& form = {}) {
  if (rule == LineEndRule::kCrLf && ends_with(text_line, form.lf, form.unit)) {
    return text_line.substr(0, text_line.size() - form.lf.size()) + form.crlf;
  }
  return text_line;
}

// `split_parts` 0 gives one output; otherwise L = lines / uint32(N), part 0 takes the
// first L lines read (at least one) and every later part L + 1 lines read. Each part
// starts with the input's mark, if it has one.
inline ModelResult model_pass(std::string_view data, LineEndRule rule, int32_t split_parts) {
  ModelForm form = model_form(data);
  std::vector<std::string> lines = model_lines(data.substr(form.mark.size()), form);
  ModelResult result;
  result.parts.emplace_back(form.mark);
  result.part_duplicates.push_back(0);
  uint64_t per_part = UINT64_MAX;
  if (split_parts != 0) per_part = lines.size() / uint64_t{static_cast<uint32_t>(split_parts)};
  uint64_t first = std::max<uint64_t>(per_part, 1);
  uint64_t end = form.mark.size();
  std::optional<std::string> last;
  for (uint64_t i = 0; i < lines.size(); ++i) {
    uint64_t part = i < first ? 0 : 1 + (i - first) / (per_part + 1);
    while (result.parts.size() <= part) {
      result.parts.emplace_back(form.mark);
      result.part_duplicates.push_back(0);
    }
    end += lines[i].size();
    std::string text = model_text_line(lines[i], rule, form);
    if (last.has_value() && *last == text) {
      ++result.duplicates;
      ++result.part_duplicates[part];
    } else {
      result.parts[part] += model_written(text, rule, form);
      last = text;
    }
    result.lines.push_back({end, ends_with(lines[i], form.lf, form.unit), result.duplicates});
  }
  return result;
}

// How a pass is asked to run.
struct PassMode {
  bool keep_input = false;
  int32_t split_parts = 0;
};

inline std::string mode_label(const PassMode& mode) {
  if (mode.split_parts != 0) {
    return std::string(mode.keep_input ? "-k " : "") + "-s" + std::to_string(mode.split_parts);
  }
  return mode.keep_input ? "-k" : "in place";
}

// The files a successful pass over the input "a" leaves, by the model.
inline std::map<std::string, std::string> model_files(const std::string& input,
                                                      const ModelResult& model,
                                                      const PassMode& mode) {
  std::map<std::string, std::string> files;
  if (mode.split_parts != 0) {
    files["a"] = input;
    for (size_t i = 0; i < model.parts.size(); ++i)
      files["a." + std::to_string(i)] = model.parts[i];
  } else if (mode.keep_input) {
    files["a"] = input;
    files["a.zem"] = model.parts[0];
  } else {
    files["a"] = model.parts[0];
  }
  return files;
}

}  // namespace zemra

#endif  // ZEMRA_TESTS_LINE_MODEL_H_
