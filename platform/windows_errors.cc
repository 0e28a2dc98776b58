/*
 * Turns a Windows error code into a short phrase by trying sources in turn: the system's English
 * message, the table here, the system's message in whatever language it finds, and last the number
 * itself. A later source is used only when the earlier ones gave nothing, so callers never get an
 * empty text.
 */
#include <windows.h>

#include <string>

#include "platform/utf16.h"
#include "platform/windows_file_system.h"

namespace zemra {

namespace {

// Strips the whole trailing run, so "Access is denied. " loses its space and then its period; text
// made of nothing else comes back empty.
std::string trim_message(std::string text) {
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// Reasons for the common codes, for a system without message tables in English.
const char* known_error_text(DWORD code) {
  // These phrases are returned untrimmed, so they must be written without a final period.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified";
    case ERROR_ACCESS_DENIED:
      return "Access is denied";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Not enough memory resources are available to process this command";
    case ERROR_WRITE_PROTECT:
      return "The media is write protected";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk";
    case ERROR_SEEK_ON_DEVICE:
      return "The file pointer cannot be set on the specified device or file";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "The file exists";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_FILENAME_EXCED_RANGE:
      return "The filename or extension is too long";
    case ERROR_CRC:
      return "Data error (cyclic redundancy check)";
    case ERROR_NOT_READY:
      return "The device is not ready";
    default:
      return nullptr;
  }
}

}  // namespace

std::string windows_error_text(unsigned long code) {
  // Some system messages hold placeholders such as %1; as no arguments are passed, inserts must be
  // ignored. The width mask drops the message's own regular line breaks.
  constexpr DWORD FLAGS =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FLAGS, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, sizeof buffer / sizeof buffer[0], nullptr);
  if (length == 0) {
    if (const char* known = known_error_text(code)) return known;
    // Not English, but the system's own words are better than a bare number.
    length =
        FormatMessageW(FLAGS, nullptr, code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  }
  std::string text;
  // The buffer holds text only after a successful call, so it is not read when both lookups
  // returned 0.
  if (length != 0) {
    text = trim_message(
        utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length)));
  }
  // Also catches a message that trimming emptied.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace zemra
