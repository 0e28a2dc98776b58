// A POSIX output: written unnamed or under a private name, and placed by one rename once its input
// is checked.

#ifndef ZEMRA_PLATFORM_POSIX_OUTPUT_FILE_H_
#define ZEMRA_PLATFORM_POSIX_OUTPUT_FILE_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/posix_handles.h"

namespace zemra {

// What a replacement's commit checks the input against, and the read lease held on it
// meanwhile where the system grants one.
struct SourceCheck {
  SourceCheck(int raw, const struct stat& opened);
  ~SourceCheck();
  SourceCheck(const SourceCheck&) = delete;
  SourceCheck& operator=(const SourceCheck&) = delete;
  Descriptor fd;  // the input, as read
  struct stat info;
  int lease = -1;
};

// Makes an output's file in `directory`, to take the name `final_leaf` there on commit.
// Where the file system allows, the file has no name while it is written, so that a
// crash or a kill leaves nothing; it takes a private temporary name when it is closed.
// Elsewhere it has a private temporary name from the start, which a signal removes.
// Either way it is made exclusively and never through a link. A named file is private to
// its owner; one without a name, which no one else can reach, is made with `unnamed_mode`
// (at most 0666, less the umask), the mode it will most likely have when placed.
Status create_output_file(const std::shared_ptr<Directory>& directory, std::string final_leaf,
                          mode_t unnamed_mode, std::unique_ptr<WritableFile>* file, int* fd);

// Gives the output made by create_output_file the check its replacement commit makes.
void check_source_on_commit(WritableFile* file, std::unique_ptr<SourceCheck> check);

// Tells the output made by create_output_file that something stood at its final name when
// it was made, which its commit will most likely replace.
void expect_name_taken(WritableFile* file);

// Tells the output made by create_output_file its device and inode, as fstat gave them.
void note_identity(WritableFile* file, const struct stat& made);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_POSIX_OUTPUT_FILE_H_
