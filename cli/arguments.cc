/*
 * Reads the command line in one pass, in order: file names go to add_file, switches set fields of
 * the run state, and the text after "s" goes through parse_split_value. The verdict tells how the
 * pass ended; what was stored before an early stop stays in the state.
 */
#include "cli/arguments.h"

#include <limits>

namespace zemra {

int32_t parse_split_value(std::string_view text) {
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a magnitude and stop growing once past the 32-bit range.
  constexpr int64_t LIMIT = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Clamping at every digit keeps the next product far inside int64_t. The limit is 2147483648,
    // the magnitude of INT32_MIN, so -2147483648 still comes out exact.
    if (magnitude > LIMIT) magnitude = LIMIT;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  if (magnitude > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(magnitude);
}

ParsedArguments parse_arguments(const std::vector<std::string>& arguments, bool slash_paths,
                                RunState* state) {
  ParsedArguments parsed;
  for (const std::string& argument : arguments) {
    bool is_switch = !argument.empty() && (argument[0] == '-' || argument[0] == '/');
    if (is_switch && slash_paths && argument[0] == '/' &&
        argument.find('/', 1) != std::string::npos) {
      is_switch = false;
    }
    if (!is_switch) {
      add_file(state, argument);
      continue;
    }
    // A lone "-" or "/" has no letter and falls through to the unknown switch.
    char letter = argument.size() > 1 ? argument[1] : '\0';
    switch (letter) {
      case '?':
        parsed.verdict = ArgumentsVerdict::kHelp;
        return parsed;
      case 'k':
        state->keep_input = true;
        break;
      case 's':
        // A bare -s leaves empty text here, which gives 0 and undoes an earlier -s3.
        state->split_parts = parse_split_value(std::string_view(argument).substr(2));
        break;
      default:
        parsed.verdict = ArgumentsVerdict::kUnknownSwitch;
        parsed.unknown_switch = argument;
        return parsed;
    }
  }
  return parsed;
}

}  // namespace zemra
