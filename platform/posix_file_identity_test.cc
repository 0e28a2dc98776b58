// What a name stands for: the same identity for every name of one file, nothing for a
// missing name, and a failure where it cannot be told.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix_file_system.h"

namespace zemra {

namespace {

TEST(PosixFileIdentity, NamesOfOneFile) {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable string, and it holds
  // the real name only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "zemra-identity.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  auto at = [&](const char* name) { return dir + "/" + name; };
  std::ofstream(at("file")) << "a\n";
  // Same bytes as the first file, so only the device and file numbers can tell the two apart.
  std::ofstream(at("other")) << "a\n";
  ASSERT_EQ(::link(at("file").c_str(), at("hard").c_str()), 0);
  // A relative target is resolved from the link's own directory, so these links work whatever the
  // working directory is.
  ASSERT_EQ(::symlink("file", at("soft").c_str()), 0);
  ASSERT_EQ(::symlink("soft", at("soft2").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // looked at, never opened: no block
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", at("sublink").c_str()), 0);

  PosixFileSystem fs;
  auto identity = [&](const std::string& name, bool* ok) {
    FileIdentity id;
    *ok = fs.file_identity(name, &id).is_ok();
    return id;
  };
  bool ok = false;
  FileIdentity file = identity(at("file"), &ok);
  ASSERT_TRUE(ok && file.exists);
  struct Case {
    std::string name;
    bool ok;
    bool exists;
    bool same_as_file;
  };
  // A name below a regular file fails with ENOTDIR, which counts as missing just as ENOENT does.
  // The dangling link is the one failure: lstat finds the link, but the stat that follows it finds
  // no target.
  const std::vector<Case> cases = {
      {at("hard"), true, true, true},
      {at("soft"), true, true, true},
      {at("soft2"), true, true, true},
      {dir + "/./sub/../file", true, true, true},
      {at("other"), true, true, false},
      {at("fifo"), true, true, false},
      {at("missing"), true, false, false},
      {at("file") + "/below", true, false, false},
      {at("missing/below"), true, false, false},
      {at("dangling"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity id = identity(c.name, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(id.exists, c.exists);
    // Existence is tested first, since a missing name has no device and file numbers worth
    // comparing.
    EXPECT_EQ(id.exists && id.device == file.device && id.file == file.file, c.same_as_file);
  }
  // A directory under two names, with and without the trailing slash.
  FileIdentity sub = identity(at("sub"), &ok);
  ASSERT_TRUE(ok && sub.exists);
  // With the trailing slash lstat itself follows the link to the directory; without it, lstat sees
  // the link and the second call, stat, has to follow it.
  for (const std::string& name : {at("sub/"), at("sublink"), at("sublink/")}) {
    SCOPED_TRACE(name);
    FileIdentity id = identity(name, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(id.exists && id.device == sub.device && id.file == sub.file);
  }
  // Removes the links themselves, not what they point to.
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace zemra

#endif  // _WIN32
