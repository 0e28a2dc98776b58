#include <windows.h>

#include <string>
#include <string_view>

#include "platform/utf16.h"
#include "platform/windows_file_system.h"

namespace zemra {

namespace {

// The absolute, normalised form of `path`; empty when the system cannot give it.
std::wstring full_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return {};
  full.resize(size);
  return full;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether a last component, cut before its extension, is one of the names the system
// keeps for its devices.
bool is_reserved_base(std::string base) {
  for (char& c : base) c = ascii_upper(c);
  if (base == "NUL" || base == "CON" || base == "AUX" || base == "PRN" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
  std::string_view number = std::string_view(base).substr(3);
  // COM1 to COM9, and the superscript digits one to three, which the system takes as well.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool is_device_name(const std::string& name) {
  // A "\\?\" name is passed to the file system as it is, so "\\?\C:\aux" is a file.
  if (name.rfind("\\\\?\\", 0) == 0) return false;
  size_t slash = name.find_last_of("\\/");
  std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (slash == std::string::npos && leaf.size() >= 2 && leaf[1] == ':') leaf.erase(0, 2);
  // The device is named by what comes before the first dot or colon, trailing spaces
  // aside: "aux.log", "NUL:" and "com1 .txt" all name a device.
  std::string base = leaf.substr(0, leaf.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return is_reserved_base(base);
}

std::wstring windows_path(const std::string& name) {
  std::u16string wide = utf8_to_utf16(name);
  std::wstring path(wide.begin(), wide.end());
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  // Directory names must leave room for an 8.3 name below MAX_PATH. What counts is the
  // full path the system will make of the name: a short name in a deep folder is long.
  constexpr size_t CLASSIC_LIMIT = MAX_PATH - 12;
  std::wstring full = full_path(path);
  if (full.size() < CLASSIC_LIMIT) return path;
  if (full.rfind(L"\\\\", 0) == 0) {
    // \\server\share\... becomes \\?\UNC\server\share\...; device paths stay as they are.
    if (full.size() > 2 && (full[2] == L'.' || full[2] == L'?')) return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

}  // namespace zemra
