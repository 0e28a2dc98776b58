// A console for tests that keeps what the run prints, for them to inspect.

#ifndef ZEMRA_TESTS_CAPTURING_CONSOLE_H_
#define ZEMRA_TESTS_CAPTURING_CONSOLE_H_

#include <string>
#include <string_view>

#include "platform/console.h"

namespace zemra {

// Standard output and standard error as two strings; it never refuses text.
class CapturingConsole : public Console {
 public:
  bool out(std::string_view text) override {
    out_text.append(text);
    return true;
  }
  bool err(std::string_view text) override {
    err_text.append(text);
    return true;
  }
  std::string out_text;
  std::string err_text;
};

}  // namespace zemra

#endif  // ZEMRA_TESTS_CAPTURING_CONSOLE_H_
