#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/utf16.h"

namespace zemra {

namespace {

// The largest count asked of one WriteConsoleW or WriteFile call.
constexpr DWORD CONSOLE_CHUNK_SIZE = 16 * 1024;

// Text-mode line ends: every LF goes out as CR LF, as a text-mode C stream writes it.
std::string with_crlf(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

// The text in the ANSI code page, as the system's own tools write to a file or pipe: a
// character the code page cannot show becomes its default character ('?'), never a
// look-alike ("r" for "ř" would name another file).
std::string to_ansi_code_page(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  if (wide.empty()) return {};
  const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
  int count = static_cast<int>(wide.size());
  // A UTF-8 code page takes no such flag, and needs none.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int size = WideCharToMultiByte(CP_ACP, flags, units, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    size = WideCharToMultiByte(CP_ACP, flags, units, count, nullptr, 0, nullptr, nullptr);
  }
  if (size <= 0) return std::string(text);
  std::string bytes(static_cast<size_t>(size), '\0');
  size = WideCharToMultiByte(CP_ACP, flags, units, count, bytes.data(), size, nullptr, nullptr);
  if (size <= 0) return std::string(text);
  bytes.resize(static_cast<size_t>(size));
  return bytes;
}

// One standard stream, written in text mode. A console is given UTF-16 text, so that
// names outside the code pages show as they are; a pipe or file is given the text in the
// ANSI code page. A process started without the stream (by a service, a scheduled task
// or a GUI program) has no handle for it: its text is dropped, which is no failure.
class StandardStream {
 public:
  explicit StandardStream(DWORD which) : handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    is_missing_ = handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE;
    is_console_ = !is_missing_ && GetConsoleMode(handle_, &mode) != 0;
  }

  // False when the text could not be written in full.
  bool write(std::string_view text) {
    if (is_missing_) return true;
    std::string lines = with_crlf(text);
    if (is_console_) {
      std::u16string wide = utf8_to_utf16(lines);
      return write_units(reinterpret_cast<const wchar_t*>(wide.data()), wide.size());
    }
    return write_bytes(to_ansi_code_page(lines));
  }

 private:
  bool write_units(const wchar_t* units, size_t count) {
    while (count > 0) {
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(count, CONSOLE_CHUNK_SIZE));
      DWORD written = 0;
      if (!WriteConsoleW(handle_, units, wanted, &written, nullptr) || written == 0) return false;
      units += written;
      count -= written;
    }
    return true;
  }

  bool write_bytes(std::string_view text) {
    while (!text.empty()) {
      DWORD wanted = static_cast<DWORD>(std::min<size_t>(text.size(), CONSOLE_CHUNK_SIZE));
      DWORD written = 0;
      if (!WriteFile(handle_, text.data(), wanted, &written, nullptr) || written == 0) return false;
      text.remove_prefix(written);
    }
    return true;
  }

  HANDLE handle_;
  bool is_missing_ = false;
  bool is_console_ = false;
};

class WindowsConsole : public Console {
 public:
  WindowsConsole() : out_(STD_OUTPUT_HANDLE), err_(STD_ERROR_HANDLE) {}
  bool out(std::string_view text) override { return out_.write(text); }
  bool err(std::string_view text) override { return err_.write(text); }

 private:
  StandardStream out_;
  StandardStream err_;
};

// Frees what CommandLineToArgvW allocated.
struct LocalFreeDeleter {
  void operator()(LPWSTR* memory) const { LocalFree(memory); }
};

}  // namespace

std::unique_ptr<Console> make_console() {
  return std::make_unique<WindowsConsole>();
}

bool slash_may_begin_path() {
  return false;
}

// The C runtime's argv is in the ANSI code page, which cannot hold every name, so the
// arguments are taken from the UTF-16 command line, split by the same rules.
std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreeDeleter> words(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!words) return arguments;
  for (int i = 1; i < count; ++i) {
    const wchar_t* word = words.get()[i];
    arguments.push_back(utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(word), std::wcslen(word))));
  }
  return arguments;
}

}  // namespace zemra
