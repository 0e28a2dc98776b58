// A Windows output: written delete-pending and placed by one rename.

#ifndef ZEMRA_PLATFORM_WINDOWS_OUTPUT_H_
#define ZEMRA_PLATFORM_WINDOWS_OUTPUT_H_

#include <memory>

#include "platform/file_system.h"
#include "platform/windows_readable_file.h"

namespace zemra {

// WindowsFileSystem::create_output for an input this file system opened.
Status create_windows_output(const OutputRequest& request, const WindowsReadableFile& input,
                             std::unique_ptr<WritableFile>* file);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_OUTPUT_H_
