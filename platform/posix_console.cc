/*
 * Writes text straight to the standard output and error descriptors, with no buffer of its own,
 * and copies the arguments after argv[0] into strings.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace zemra {

namespace {

// A write may take only part of the text: if 3 of 10 bytes go out, the next pass sends the other
// 7. Empty text succeeds without a call.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class PosixConsole : public Console {
 public:
  bool out(std::string_view text) override { return write_all(STDOUT_FILENO, text); }
  bool err(std::string_view text) override { return write_all(STDERR_FILENO, text); }
};

}  // namespace

std::unique_ptr<Console> make_console() {
  return std::make_unique<PosixConsole>();
}

bool slash_may_begin_path() {
  return true;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace zemra
