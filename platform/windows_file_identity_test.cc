// What a name stands for on Windows (under Wine on a Linux host): the volume's serial
// number and the file's index, the same for every name of one file.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/windows_file_system.h"

namespace zemra {

namespace {

// Copies unit by unit, which loses nothing because wchar_t is 16 bits wide on Windows.
std::wstring wide(const std::string& text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// Takes one file's identity as the reference and compares other spellings, another file, missing
// names and the directory with it.
TEST(WindowsFileIdentity, NamesOfOneFile) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(length, 0u);
  std::u16string units(temp, temp + length);
  // The temporary path already ends in a backslash, so the name follows directly; the process id
  // keeps simultaneous runs apart.
  const std::string dir =
      utf16_to_utf8(units) + "zemra-identity-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr));
  auto make = [](const std::string& name) {
    HANDLE file = CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  };
  make(dir + "\\file");
  make(dir + "\\other");
  // Some file systems have no hard links; the result decides whether that case is added below.
  bool hard_link =
      CreateHardLinkW(wide(dir + "\\hard").c_str(), wide(dir + "\\file").c_str(), nullptr) != 0;

  WindowsFileSystem fs;
  FileIdentity file;
  ASSERT_TRUE(fs.file_identity(dir + "\\file", &file).is_ok());
  ASSERT_TRUE(file.exists);
  struct Case {
    std::string name;
    bool exists;
    bool same_as_file;
  };
  std::vector<Case> cases = {
      {dir + "/file", true, true},
      {dir + "\\.\\file", true, true},
      {dir + "\\other", true, false},
      {dir + "\\missing", false, false},
      {dir + "\\missing\\below", false, false},
  };
  if (hard_link) cases.push_back({dir + "\\hard", true, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity id;
    // A missing name, or one below a missing directory, must be a success with exists false, not
    // an error.
    EXPECT_TRUE(fs.file_identity(c.name, &id).is_ok());
    EXPECT_EQ(id.exists, c.exists);
    EXPECT_EQ(id.exists && id.device == file.device && id.file == file.file, c.same_as_file);
  }
  FileIdentity directory;
  EXPECT_TRUE(fs.file_identity(dir + "\\", &directory).is_ok());
  EXPECT_TRUE(directory.exists);
  EXPECT_FALSE(directory.device == file.device && directory.file == file.file);

  // Files go first because RemoveDirectoryW takes only an empty directory; deleting the hard
  // link's name just fails if none was made.
  for (const char* name : {"\\file", "\\other", "\\hard"}) DeleteFileW(wide(dir + name).c_str());
  RemoveDirectoryW(wide(dir).c_str());
}

}  // namespace

}  // namespace zemra
