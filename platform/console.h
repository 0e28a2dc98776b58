// The process's standard output and standard error, behind one small interface.

#ifndef ZEMRA_PLATFORM_CONSOLE_H_
#define ZEMRA_PLATFORM_CONSOLE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zemra {

// The process's standard output and standard error. Text is UTF-8 on every platform.
class Console {
 public:
  virtual ~Console() = default;
  // Each writes all of `text`, or returns false when the stream refused it (a full disk,
  // a closed pipe). A stream the process was started without drops the text and succeeds.
  virtual bool out(std::string_view text) = 0;
  virtual bool err(std::string_view text) = 0;
};

// The platform's own console and command line (arguments after the program's name, as
// UTF-8).
std::unique_ptr<Console> make_console();
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Whether "/" may begin a path: on POSIX "/dir/file" is an absolute path, while on
// Windows "/" begins switches only.
bool slash_may_begin_path();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_CONSOLE_H_
