// Access lists carried from an input to its outputs on Windows.

#ifndef ZEMRA_PLATFORM_WINDOWS_SECURITY_H_
#define ZEMRA_PLATFORM_WINDOWS_SECURITY_H_

#include <windows.h>

#include "platform/status.h"

namespace zemra {

// Gives the file open at `target` the access list (DACL) of the file open at `source`,
// marked protected, so that the list the folder passes down to new files neither
// replaces nor widens it: the new file grants no one more than the source does, but for
// its owner, who may always read, write and remove it (an entry for the owner goes first
// when the source's list does not grant that to this process already). `source` needs
// READ_CONTROL and `target` READ_CONTROL and WRITE_DAC. A target that holds the list
// already is left as it is. On a volume that keeps no access lists (FAT) there is nothing
// to copy and this succeeds; otherwise a failure gives the reason and leaves the target's
// list as it was.
Status copy_access_list(HANDLE source, HANDLE target);

// Whether this process may write the file open at `file` (with READ_CONTROL), as its
// access list judges: "Access is denied" when it may not. Succeeds when it cannot be told.
Status check_may_write(HANDLE file);

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_SECURITY_H_
