// The Windows file system layer against the real system (under Wine on a Linux host).
#include "platform/windows_file_system.h"

#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pass/process_file.h"
#include "platform/utf16.h"

namespace zemra {

namespace {

std::wstring wide(const std::string& text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const std::wstring& text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// Each test works in a fresh directory of its own under the temporary directory, and
// checks the results through the plain wide API rather than through the layer itself.
class WindowsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u);
    // Process ids repeat from one Wine server to the next, so a name left by an earlier
    // run is stepped over.
    static unsigned serial = 0;
    for (;;) {
      dir_ = narrow(std::wstring(temp, length)) + "zemra-test-" +
             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
      if (CreateDirectoryW(wide(dir_).c_str(), nullptr)) break;
      ASSERT_EQ(GetLastError(), DWORD{ERROR_ALREADY_EXISTS});
    }
  }

  void TearDown() override { remove_tree(windows_path(dir_)); }

  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = dir + L"\\" + name;
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          remove_tree(child);
        } else if (!DeleteFileW(child.c_str())) {
          RemoveDirectoryW(child.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "\\" + name; }

  void write_file(const std::string& name, const std::string& data) {
    HANDLE handle = CreateFileW(windows_path(path(name)).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << name;
    DWORD written = 0;
    BOOL ok = WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(handle);
    ASSERT_TRUE(ok && written == data.size()) << name;
  }

  // The file's bytes, or "<missing>" when it cannot be opened.
  std::string read_file(const std::string& name) const {
    HANDLE handle = CreateFileW(windows_path(path(name)).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "<missing>";
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      data.append(buffer, got);
    }
    CloseHandle(handle);
    return data;
  }

  bool exists(const std::string& name) const {
    return GetFileAttributesW(windows_path(path(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // How many names the file has, or 0 when it cannot be opened.
  DWORD file_links(const std::string& name) const {
    HANDLE handle = CreateFileW(windows_path(path(name)).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return ok ? info.nNumberOfLinks : 0;
  }

  // The names in the directory as Windows lists them.
  std::vector<std::wstring> listing() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide(dir_) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

  // Reads the whole input with reads of at most `capacity` bytes.
  static std::string read_all(ReadableFile* file, size_t capacity) {
    std::string data;
    std::vector<char> buffer(capacity);
    for (;;) {
      size_t got = 0;
      Status status = file->read(buffer.data(), capacity, &got);
      EXPECT_TRUE(status.is_ok()) << status.reason();
      if (!status.is_ok() || got == 0) return data;
      EXPECT_LE(got, capacity);
      data.append(buffer.data(), got);
    }
  }

  std::unique_ptr<ReadableFile> open(const std::string& name) {
    std::unique_ptr<ReadableFile> file;
    Status status = fs_.open_read(path(name), &file);
    EXPECT_TRUE(status.is_ok()) << name << ": " << status.reason();
    return file;
  }

  WindowsFileSystem fs_;
  std::string dir_;
};

// Bytes that text mode would have changed or stopped at, and bytes that are not text.
const std::string AWKWARD_BYTES = std::string(
    "a\r\nb\rc\n\x1A"
    "d\n\0e\xFF",
    14);

TEST_F(WindowsFileSystemTest, ReadsEveryByteUntranslatedAndRewinds) {
  write_file("in.txt", AWKWARD_BYTES);
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(read_all(input.get(), 3), AWKWARD_BYTES);
  ASSERT_TRUE(input->rewind().is_ok());
  EXPECT_EQ(read_all(input.get(), 1 << 16), AWKWARD_BYTES);
}

TEST_F(WindowsFileSystemTest, EmptyFileReadsAsEndOfInput) {
  write_file("empty.txt", "");
  std::unique_ptr<ReadableFile> input = open("empty.txt");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(read_all(input.get(), 16), "");
}

TEST_F(WindowsFileSystemTest, OpenReadFailsWithReason) {
  ASSERT_TRUE(CreateDirectoryW(wide(path("sub")).c_str(), nullptr));
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"missing file", path("missing.txt")},
      {"missing directory", path("nowhere\\missing.txt")},
      {"directory", path("sub")},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ReadableFile> file;
    Status status = fs_.open_read(c.name, &file);
    EXPECT_FALSE(status.is_ok()) << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
    EXPECT_FALSE(status.reason().empty()) << c.what;
  }
}

TEST(WindowsDeviceNameTest, ReservedNamesInAnyCaseFolderOrExtension) {
  const struct {
    const char* name;
    bool device;
  } cases[] = {
      {"NUL", true},
      {"nul", true},
      {"Aux.log", true},
      {"com1.txt", true},
      {"COM9", true},
      {"LPT1.tar.gz", true},
      {"prn", true},
      {"con:", true},
      {"com1 .txt", true},
      {"CONIN$", true},
      {"conout$", true},
      {"COM\xC2\xB9", true},  // COM with a superscript one
      {"dir\\sub\\NUL.txt", true},
      {"C:/dir/aux", true},
      {"C:lpt2", true},
      {"\\\\.\\COM1", true},
      {"COM0", false},
      {"LPT10", false},
      {"nul2", false},
      {"null.txt", false},
      {"auxiliary.log", false},
      {"my.nul", false},
      {"con\\file.txt", false},
      {"", false},
      {"\\\\?\\C:\\dir\\aux", false},  // taken literally: a file named aux
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_device_name(c.name), c.device) << c.name;
  }
}

// A device or pipe would be waited on for ever or read to no end: it is refused as an
// input before anything is read, by its reserved name or by what the handle is.
TEST_F(WindowsFileSystemTest, OpenReadRefusesWhatIsNoDiskFile) {
  std::string pipe_name = "\\\\.\\pipe\\zemra-test-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(wide(pipe_name).c_str(), PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  std::vector<std::string> inputs = {"NUL", "nul", "CON", "conin$", path("aux.log"), "\\\\.\\NUL"};
  if (server != INVALID_HANDLE_VALUE) inputs.push_back(pipe_name);
  for (const std::string& name : inputs) {
    std::unique_ptr<ReadableFile> input;
    Status status = fs_.open_read(name, &input);
    EXPECT_FALSE(status.is_ok()) << name;
    EXPECT_EQ(input, nullptr) << name;
    EXPECT_EQ(status.reason(), "Not a disk file") << name;
  }
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  EXPECT_TRUE(listing().empty());

  // The whole pass names the input it refused, and the null device stays one.
  PassResult report = process_file(PassRequest{"NUL"}, &fs_);
  EXPECT_EQ(report.message, "Failed to open file NUL\n");
  EXPECT_FALSE(report.io_error);
  EXPECT_FALSE(report.output_created);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(null), DWORD{FILE_TYPE_CHAR});
  CloseHandle(null);
}

// Makes an output for `input` at `name`, judged by the fit of `name` plus ".zem".
Status create(WindowsFileSystem* fs, const ReadableFile& input, const std::string& name,
              CreateMode mode, std::unique_ptr<WritableFile>* output) {
  return fs->create_output(OutputRequest{name, name + ".zem", mode}, input, output);
}

// An output that would be a device, by its name or by what opening it gives, is refused
// in both modes and nothing is written.
TEST_F(WindowsFileSystemTest, CreateRefusesADeviceOrPipeAsOutput) {
  write_file("in.txt", "input\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  std::string pipe_name = "\\\\.\\pipe\\zemra-out-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(wide(pipe_name).c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  std::vector<std::string> outputs = {path("com1.zem"), path("NUL.0"), "aux", "\\\\.\\NUL"};
  if (server != INVALID_HANDLE_VALUE) outputs.push_back(pipe_name);
  for (CreateMode mode : {CreateMode::kReplacement, CreateMode::kBeside}) {
    for (const std::string& name : outputs) {
      std::unique_ptr<WritableFile> output;
      Status status = create(&fs_, *input, name, mode, &output);
      EXPECT_FALSE(status.is_ok()) << name;
      EXPECT_EQ(output, nullptr) << name;
    }
  }
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  std::vector<std::wstring> names = listing();
  EXPECT_EQ(names, std::vector<std::wstring>{L"in.txt"});
  EXPECT_EQ(read_file("in.txt"), "input\n");
}

// The result is written to a temporary and takes its name, replacing what stood there,
// only on commit.
TEST_F(WindowsFileSystemTest, CommitReplacesWhatStoodAtTheName) {
  write_file("in.txt", "input\n");
  write_file("in.txt.zem", "a much longer old result\r\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  struct Case {
    CreateMode mode;
    const char* name;
    const char* before;
  };
  for (const Case& c : {Case{CreateMode::kBeside, "in.txt.zem", "a much longer old result\r\n"},
                        Case{CreateMode::kReplacement, "in.txt", "input\n"}}) {
    std::unique_ptr<WritableFile> output;
    Status status = create(&fs_, *input, path(c.name), c.mode, &output);
    ASSERT_TRUE(status.is_ok()) << status.reason();
    EXPECT_TRUE(output->append("new\r\n").is_ok());
    EXPECT_TRUE(output->append(AWKWARD_BYTES).is_ok());
    EXPECT_TRUE(output->sync().is_ok());
    EXPECT_EQ(read_file(c.name), c.before) << c.name;
    EXPECT_EQ(listing().size(), 3u) << "a temporary beside the final name";
    CommitStatus committed = output->commit();
    ASSERT_TRUE(committed.status.is_ok()) << c.name << ": " << committed.status.reason();
    EXPECT_EQ(read_file(c.name), "new\r\n" + AWKWARD_BYTES) << c.name;
    output.reset();
  }
  // The replaced input goes once the last handle to it is closed.
  input.reset();
  std::vector<std::wstring> left = listing();
  EXPECT_EQ(left.size(), 2u) << "a temporary was left: " << narrow(left.back());
}

// An output reads back what was written at any offset, as few bytes as there are at its
// end, and the next append still goes after the last.
TEST_F(WindowsFileSystemTest, OutputsReadBackWhatWasWritten) {
  write_file("in.txt", "input\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, path("in.txt.zem"), CreateMode::kBeside, &output).is_ok());
  ASSERT_TRUE(output->append("first line\r\nsecond").is_ok());
  char buffer[16];
  size_t got = 0;
  ASSERT_TRUE(output->read_at(6, buffer, 4, &got).is_ok());
  EXPECT_EQ(std::string(buffer, got), "line");
  ASSERT_TRUE(output->read_at(12, buffer, sizeof buffer, &got).is_ok());
  EXPECT_EQ(std::string(buffer, got), "second");
  ASSERT_TRUE(output->append(" line\r\n").is_ok());
  ASSERT_TRUE(output->commit().status.is_ok());
  output.reset();
  EXPECT_EQ(read_file("in.txt.zem"), "first line\r\nsecond line\r\n");
}

// An output dropped before its commit leaves nothing behind, and its name as it was.
TEST_F(WindowsFileSystemTest, DroppedOutputLeavesNoTemporary) {
  write_file("in.txt", "input\n");
  write_file("in.txt.zem", "old\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, path("in.txt.zem"), CreateMode::kBeside, &output).is_ok());
  ASSERT_TRUE(output->append("partial").is_ok());
  output.reset();
  std::vector<std::wstring> listed = listing();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::wstring>{L"in.txt", L"in.txt.zem"}));
  EXPECT_EQ(read_file("in.txt.zem"), "old\n");
}

TEST_F(WindowsFileSystemTest, CreateRefusesTheInputUnderAnyName) {
  write_file("in.txt", "A\nA\n");
  if (!CreateHardLinkW(wide(path("link.txt")).c_str(), wide(path("in.txt")).c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here: " << GetLastError();
  }
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  for (const char* name : {"in.txt", "link.txt", "IN.TXT"}) {
    std::unique_ptr<WritableFile> output;
    Status status = create(&fs_, *input, path(name), CreateMode::kBeside, &output);
    EXPECT_FALSE(status.is_ok()) << name;
    EXPECT_EQ(output, nullptr) << name;
  }
  EXPECT_EQ(read_file("in.txt"), "A\nA\n");
  EXPECT_EQ(listing().size(), 2u);
}

// A symbolic link at the output's name is replaced as a name: the file it names keeps its
// data.
TEST_F(WindowsFileSystemTest, CommitDoesNotFollowASymbolicLink) {
  write_file("in.txt", "input\n");
  write_file("victim.txt", "keep me\n");
  if (!CreateSymbolicLinkW(wide(path("in.txt.zem")).c_str(), wide(path("victim.txt")).c_str(), 0)) {
    GTEST_SKIP() << "no symbolic links here: " << GetLastError();
  }
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, path("in.txt.zem"), CreateMode::kBeside, &output).is_ok());
  EXPECT_TRUE(output->append("changed\r\n").is_ok());
  EXPECT_TRUE(output->commit().status.is_ok());
  EXPECT_EQ(read_file("victim.txt"), "keep me\n");
  EXPECT_EQ(read_file("in.txt.zem"), "changed\r\n");
}

// In place the ".zem" name plays no part: a hard link there to another file stays, and
// the result goes into a fresh file of its own.
TEST_F(WindowsFileSystemTest, InPlaceLeavesAStaleZemAlone) {
  write_file("a", "A\nA\nB\n");
  write_file("other", "other file\n");
  if (!CreateHardLinkW(wide(path("a.zem")).c_str(), wide(path("other")).c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here: " << GetLastError();
  }
  PassResult report = process_file(PassRequest{path("a")}, &fs_);
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(report.duplicates, 1u);
  EXPECT_EQ(read_file("a"), "A\r\nB\r\n");
  EXPECT_EQ(read_file("other"), "other file\n");
  EXPECT_EQ(read_file("a.zem"), "other file\n");
  EXPECT_EQ(file_links("other"), 2u);
}

// A file at the name that this process may not write is refused before anything is
// made, as opening it for writing would be, and kept; so is a directory. A file that
// turns read-only after the output was made is not replaced either.
TEST_F(WindowsFileSystemTest, CreateRefusesWhatItMustNotReplace) {
  write_file("in.txt", "input\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  const struct {
    const char* what;
    const wchar_t* list;  // an access list to give the file, or none
    bool read_only;
  } cases[] = {
      {"read-only attribute", nullptr, true},
      {"list that grants only reading", L"D:P(A;;FR;;;WD)", false},
  };
  for (const auto& c : cases) {
    write_file("old.zem", "kept\n");
    if (c.list != nullptr) {
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.list, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
      BOOL set =
          SetFileSecurityW(wide(path("old.zem")).c_str(), DACL_SECURITY_INFORMATION, descriptor);
      LocalFree(descriptor);
      ASSERT_TRUE(set) << c.what;
    }
    if (c.read_only) {
      ASSERT_TRUE(SetFileAttributesW(wide(path("old.zem")).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    std::unique_ptr<WritableFile> output;
    Status status = create(&fs_, *input, path("old.zem"), CreateMode::kBeside, &output);
    EXPECT_EQ(status.reason(), windows_error_text(ERROR_ACCESS_DENIED)) << c.what;
    EXPECT_EQ(output, nullptr) << c.what;
    EXPECT_EQ(read_file("old.zem"), "kept\n") << c.what;
    EXPECT_EQ(listing().size(), 2u) << c.what << ": a temporary was left";
    ASSERT_TRUE(SetFileAttributesW(wide(path("old.zem")).c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileW(wide(path("old.zem")).c_str())) << c.what;
  }

  write_file("later.zem", "kept\n");
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, path("later.zem"), CreateMode::kBeside, &output).is_ok());
  ASSERT_TRUE(SetFileAttributesW(wide(path("later.zem")).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(output->commit().status.is_ok());
  output.reset();
  EXPECT_EQ(read_file("later.zem"), "kept\n");

  ASSERT_TRUE(CreateDirectoryW(wide(path("dir.zem")).c_str(), nullptr));
  write_file("dir.zem\\inside", "kept\n");
  Status status = create(&fs_, *input, path("dir.zem"), CreateMode::kBeside, &output);
  EXPECT_FALSE(status.is_ok());
  EXPECT_EQ(output, nullptr);
  EXPECT_NE(GetFileAttributesW(wide(path("dir.zem")).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(read_file("dir.zem\\inside"), "kept\n");
  EXPECT_EQ(listing().size(), 3u) << "a temporary was left";
}

// The output of a read-only input is an ordinary file its owner may write and replace,
// so a second run over it works.
TEST_F(WindowsFileSystemTest, OutputsOfAReadOnlyInputStayWritable) {
  write_file("in.txt", "input\n");
  ASSERT_TRUE(SetFileAttributesW(wide(path("in.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  for (int run = 1; run <= 2; ++run) {
    std::unique_ptr<WritableFile> output;
    Status status = create(&fs_, *input, path("in.txt.zem"), CreateMode::kBeside, &output);
    ASSERT_TRUE(status.is_ok()) << "run " << run << ": " << status.reason();
    ASSERT_TRUE(output->append("result\r\n").is_ok());
    CommitStatus committed = output->commit();
    ASSERT_TRUE(committed.status.is_ok()) << "run " << run << ": " << committed.status.reason();
    EXPECT_EQ(GetFileAttributesW(wide(path("in.txt.zem")).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    HANDLE writer = CreateFileW(wide(path("in.txt.zem")).c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "run " << run << ": " << GetLastError();
    CloseHandle(writer);
  }
}

// Many outputs closed at once and placed later: each placed one holds its own data, and
// each dropped one goes, read-only or not, whether it kept its handle (the first few
// dozen do) or became a named file.
TEST_F(WindowsFileSystemTest, ClosedOutputsArePlacedOrRemovedLater) {
  write_file("in.txt", "input\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  constexpr int COUNT = 80;
  std::vector<std::unique_ptr<WritableFile>> outputs(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    std::string name = "out" + std::to_string(i);
    ASSERT_TRUE(create(&fs_, *input, path(name), CreateMode::kBeside, &outputs[i]).is_ok()) << i;
    ASSERT_TRUE(outputs[i]->append(name + "\r\n").is_ok());
    ASSERT_TRUE(outputs[i]->close().is_ok()) << i;
  }
  EXPECT_EQ(listing().size(), size_t{COUNT} + 1);
  for (const std::wstring& name : listing()) {
    // Windows opens no file that is pending deletion: only the named ones turn read-only.
    if (name.rfind(L".zemra-", 0) == 0) {
      SetFileAttributesW((wide(dir_) + L"\\" + name).c_str(), FILE_ATTRIBUTE_READONLY);
    }
  }
  std::vector<std::wstring> expected = {L"in.txt"};
  for (int i = 0; i < COUNT; ++i) {
    if (i % 2 == 0) {
      CommitStatus committed = outputs[i]->commit();
      EXPECT_TRUE(committed.status.is_ok()) << i << ": " << committed.status.reason();
      expected.push_back(L"out" + std::to_wstring(i));
    }
    outputs[i].reset();
  }
  for (int i = 0; i < COUNT; i += 2) {
    std::string name = "out" + std::to_string(i);
    EXPECT_EQ(read_file(name), name + "\r\n");
  }
  std::vector<std::wstring> listed = listing();
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// Beside the input, an input cut below what was read gives no result; one that only grew
// does, from the lines read.
TEST_F(WindowsFileSystemTest, CutInputGivesNoResultBesideIt) {
  const struct {
    const char* what;
    LONGLONG new_size;
    bool changed;
  } cases[] = {{"cut", 3, true}, {"emptied", 0, true}, {"grown", 64, false}};
  for (const auto& c : cases) {
    write_file("in.txt", "line one\nline two\n");
    std::unique_ptr<ReadableFile> input = open("in.txt");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(read_all(input.get(), 1 << 16), "line one\nline two\n");
    std::unique_ptr<WritableFile> output;
    ASSERT_TRUE(create(&fs_, *input, path("in.txt.zem"), CreateMode::kBeside, &output).is_ok());
    ASSERT_TRUE(output->append("line one\r\nline two\r\n").is_ok());
    HANDLE writer = CreateFileW(wide(path("in.txt")).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    size.QuadPart = c.new_size;
    EXPECT_TRUE(SetFilePointerEx(writer, size, nullptr, FILE_BEGIN) && SetEndOfFile(writer));
    CloseHandle(writer);
    CommitStatus committed = output->commit();
    EXPECT_EQ(committed.source_changed, c.changed) << c.what;
    EXPECT_EQ(committed.status.reason(), c.changed ? "File changed while it was read" : "")
        << c.what;
    output.reset();
    EXPECT_EQ(exists("in.txt.zem"), !c.changed) << c.what;
    EXPECT_EQ(listing().size(), c.changed ? 1u : 2u) << c.what;
    input.reset();
    DeleteFileW(wide(path("in.txt.zem")).c_str());
  }
}

// Reads at offsets on several threads at once give the bytes there, and leave read()
// where it was.
TEST_F(WindowsFileSystemTest, ReadsAtOffsetsRunSideBySide) {
  std::string data;
  for (int i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + "\n";
  write_file("in.txt", data);
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  char first[10];
  size_t got = 0;
  ASSERT_TRUE(input->read(first, sizeof first, &got).is_ok());
  ASSERT_EQ(got, sizeof first);
  std::vector<std::thread> readers;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::vector<char> buffer(4099);
      for (uint64_t offset = t * 997; offset < data.size(); offset += 8 * 4099) {
        size_t n = 0;
        if (!input->read_at(offset, buffer.data(), buffer.size(), &n).is_ok() ||
            std::string(buffer.data(), n) != data.substr(offset, buffer.size())) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_EQ(std::string(first, got) + read_all(input.get(), 1 << 16), data);
  size_t n = 0;
  std::vector<char> tail(64);
  ASSERT_TRUE(input->read_at(data.size() - 5, tail.data(), tail.size(), &n).is_ok());
  EXPECT_EQ(std::string(tail.data(), n), data.substr(data.size() - 5));
}

// An input written to after it was opened is not replaced.
TEST_F(WindowsFileSystemTest, ReplacementRefusesAnInputThatChanged) {
  write_file("in.txt", "input\n");
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, path("in.txt"), CreateMode::kReplacement, &output).is_ok());
  ASSERT_TRUE(output->append("result\r\n").is_ok());
  // Appended as a writer that shares the file would.
  HANDLE writer = CreateFileW(wide(path("in.txt")).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "and a line more\n", 16, &written, nullptr));
  CloseHandle(writer);
  CommitStatus committed = output->commit();
  EXPECT_TRUE(committed.source_changed);
  EXPECT_EQ(committed.status.reason(), "File changed while it was read");
  output.reset();
  EXPECT_EQ(read_file("in.txt"), "input\nand a line more\n");
  EXPECT_EQ(listing().size(), 1u);
}

// The replacement keeps the input's attributes; a file beside the input is an ordinary one.
TEST_F(WindowsFileSystemTest, ReplacementTakesTheInputsAttributes) {
  write_file("in.txt", "input\n");
  DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  if (!SetFileAttributesW(wide(path("in.txt")).c_str(), wanted) ||
      (GetFileAttributesW(wide(path("in.txt")).c_str()) & wanted) != wanted) {
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  }
  std::unique_ptr<ReadableFile> input = open("in.txt");
  ASSERT_NE(input, nullptr);
  for (CreateMode mode : {CreateMode::kBeside, CreateMode::kReplacement}) {
    std::string name = mode == CreateMode::kReplacement ? "in.txt" : "beside";
    std::unique_ptr<WritableFile> output;
    ASSERT_TRUE(create(&fs_, *input, path(name), mode, &output).is_ok());
    CommitStatus committed = output->commit();
    ASSERT_TRUE(committed.status.is_ok()) << name << ": " << committed.status.reason();
    DWORD attributes = GetFileAttributesW(wide(path(name)).c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0, mode == CreateMode::kReplacement) << name;
  }
}

// Names outside any ANSI code page reach the disk as the same UTF-16 names.
TEST_F(WindowsFileSystemTest, NamesOutsideTheAnsiCodePageRoundTrip) {
  const std::wstring names[] = {L"\u0444\u0430\u0439\u043b.txt", L"\u65E5\u672C.log",
                                L"smile \U0001F600.txt"};
  for (const std::wstring& name : names) {
    std::string utf8 = narrow(name);
    write_file(utf8, "A\nA\n");
    std::unique_ptr<ReadableFile> input = open(utf8);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(read_all(input.get(), 64), "A\nA\n");
    for (CreateMode mode : {CreateMode::kBeside, CreateMode::kReplacement}) {
      std::string final_name = mode == CreateMode::kBeside ? utf8 + ".zem" : utf8;
      std::unique_ptr<WritableFile> output;
      ASSERT_TRUE(create(&fs_, *input, path(final_name), mode, &output).is_ok());
      ASSERT_TRUE(output->append("B\r\n").is_ok());
      ASSERT_TRUE(output->commit().status.is_ok());
      EXPECT_EQ(read_file(final_name), "B\r\n");
    }
    input.reset();
    std::vector<std::wstring> listed = listing();
    EXPECT_NE(std::find(listed.begin(), listed.end(), name + L".zem"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    ASSERT_TRUE(DeleteFileW(windows_path(path(utf8)).c_str()));
    ASSERT_TRUE(DeleteFileW(windows_path(path(utf8 + ".zem")).c_str()));
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(WindowsFileSystemTest, PathsBeyondTheClassicLimitWork) {
  std::string sub = path(std::string(200, 'd'));
  ASSERT_TRUE(CreateDirectoryW(windows_path(sub).c_str(), nullptr)) << GetLastError();
  std::string name = sub + "\\" + std::string(100, 'f');
  ASSERT_GT(name.size(), size_t{MAX_PATH});
  write_file(name.substr(dir_.size() + 1), "A\nA\n");
  std::unique_ptr<ReadableFile> input;
  ASSERT_TRUE(fs_.open_read(name, &input).is_ok());
  EXPECT_EQ(read_all(input.get(), 64), "A\nA\n");
  std::unique_ptr<WritableFile> output;
  ASSERT_TRUE(create(&fs_, *input, name, CreateMode::kReplacement, &output).is_ok());
  ASSERT_TRUE(output->append("A\r\n").is_ok());
  CommitStatus committed = output->commit();
  EXPECT_TRUE(committed.status.is_ok()) << committed.status.reason();
  output.reset();
  input.reset();
  EXPECT_EQ(read_file(name.substr(dir_.size() + 1)), "A\r\n");
  EXPECT_TRUE(DeleteFileW(windows_path(name).c_str()));
}

// The prefix follows the full path, not the name as typed: a short name in a deep folder
// gets it, and a long name that comes to a short path does not.
TEST_F(WindowsFileSystemTest, LongPathsAreKnownByTheirFullPath) {
  std::string deep = path(std::string(120, 'd'));
  ASSERT_TRUE(CreateDirectoryW(windows_path(deep).c_str(), nullptr)) << GetLastError();
  deep += '\\';
  deep.append(120, 'e');
  ASSERT_TRUE(CreateDirectoryW(windows_path(deep).c_str(), nullptr)) << GetLastError();
  wchar_t previous[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(windows_path(deep).c_str())) << GetLastError();
  std::wstring short_name = windows_path("f.txt");
  std::string long_typed;
  while (long_typed.size() < 300) long_typed += "x\\..\\";
  std::wstring long_name = windows_path(long_typed + "..\\..\\g.txt");
  ASSERT_TRUE(SetCurrentDirectoryW(previous));

  EXPECT_EQ(short_name, L"\\\\?\\" + wide(deep) + L"\\f.txt");
  EXPECT_EQ(long_name, wide(long_typed + "..\\..\\g.txt"));
}

TEST_F(WindowsFileSystemTest, ErrorTextIsAPhraseWithoutLineEnd) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
                     ERROR_SHARING_VIOLATION, ERROR_SEEK_ON_DEVICE}) {
    std::string text = windows_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), '.') << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code << ": " << text;
  }
  EXPECT_EQ(windows_error_text(0x2000FFFF), "Windows error 536936447");
}

// The whole pass on real files: text-mode line ends, in place and beside the input.
TEST_F(WindowsFileSystemTest, PassWritesCrLfLineEnds) {
  const struct {
    const char* what;
    std::string input;
    std::string output;
    uint64_t duplicates;
  } cases[] = {
      {"LF ends become CR LF", "a\nb\nb\n", "a\r\nb\r\n", 1},
      {"CR LF and LF end the same line", "a\r\na\nb\r\nb\n", "a\r\nb\r\n", 2},
      {"a bare CR is an ordinary byte", "a\rb\na\rb\r\na\r", "a\rb\r\na\r", 1},
      {"Ctrl-Z does not end the input", "a\n\x1A\n\x1A\nb\n", "a\r\n\x1A\r\nb\r\n", 1},
      {"no final newline stays so", "a\na", "a\r\na", 0},
  };
  for (bool keep_input : {false, true}) {
    for (const auto& c : cases) {
      write_file("in.txt", c.input);
      PassResult report = process_file(PassRequest{path("in.txt"), keep_input}, &fs_);
      EXPECT_EQ(report.message, "") << c.what;
      EXPECT_EQ(report.duplicates, c.duplicates) << c.what;
      if (keep_input) {
        EXPECT_EQ(read_file("in.txt"), c.input) << c.what;
        EXPECT_EQ(read_file("in.txt.zem"), c.output) << c.what;
      } else {
        EXPECT_EQ(read_file("in.txt"), c.output) << c.what;
        EXPECT_FALSE(exists("in.txt.zem")) << c.what;
      }
    }
  }
}

}  // namespace

}  // namespace zemra
