// The Windows implementation of the file system, through the wide API.

#ifndef ZEMRA_PLATFORM_WINDOWS_FILE_SYSTEM_H_
#define ZEMRA_PLATFORM_WINDOWS_FILE_SYSTEM_H_

#include <string>

#include "platform/file_system.h"

namespace zemra {

// Files through the Windows wide API, so that names outside the ANSI code page work.
// Names are UTF-8 here and UTF-16 towards Windows. Lines follow text mode
// (LineEndRule::kCrLf); the bytes themselves are read and written untranslated, and a
// Ctrl-Z byte is ordinary data. Only disk files are read or written: a device (by its
// reserved name or by what the handle turns out to be), a pipe or the console is refused
// as an input and as an output. Outputs get the input's access list.
class WindowsFileSystem : public FileSystem {
 public:
  LineEndRule line_end_rule() const override { return LineEndRule::kCrLf; }
  bool open_files_hinder_names() const override { return true; }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override;
  // The volume's serial number and the file's index on it.
  Status file_identity(const std::string& name, FileIdentity* id) override;
};

// The system's reason for the Windows error `code`, in English where the system has it,
// as a phrase without the trailing period and line end: "Access is denied".
std::string windows_error_text(unsigned long code);

// `name` as a UTF-16 path for the wide API. A name whose full path is too long for the
// classic limit, however it was typed, is made absolute and given the "\\?\" prefix,
// which lifts it; other names are passed as they are.
std::wstring windows_path(const std::string& name);

// Whether `name` names a device rather than a file: its last component, cut before its
// first dot or colon and trailing spaces, is one the system keeps for devices (NUL, CON,
// AUX, PRN, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$) in any case, in any folder. A
// "\\?\" name is taken literally and names no device by its name.
bool is_device_name(const std::string& name);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_FILE_SYSTEM_H_
