// The run's temporaries on Windows, and the console control handler that removes them.

#ifndef ZEMRA_PLATFORM_WINDOWS_TEMPORARIES_H_
#define ZEMRA_PLATFORM_WINDOWS_TEMPORARIES_H_

#include <windows.h>

#include <string>

#include "platform/status.h"

namespace zemra {

// The run's temporaries, so that an output that is not complete never outlives the run.
// While a temporary is written, and once closed until its rename, its handle holds it
// delete-pending: however the process ends (Ctrl-C, a kill, a crash), the system removes
// it with the handle. Only past a few dozen closed at once does a closed one give up its
// handle and become a named file until its rename; the console control handler removes
// those when Ctrl-C, Ctrl-Break or closing the console ends the run. Once the handler has
// begun, a thread that would make, close or rename a temporary waits for the end of the
// process.

// Creates the new file `path` (never one that exists) with `access` for writing, shared
// only for reading, and marks it delete-pending. `*handle` is its handle, owned by the
// record; `*slot` names the record. Gives the system's error code, or ERROR_SUCCESS.
DWORD create_temporary(const std::wstring& path, DWORD access, HANDLE* handle, int* slot);

// Ends the writing: the temporary is kept for its rename, its handle held or closed. On
// failure the temporary is gone.
Status close_temporary(int slot);

// Renames the closed temporary to `final_path`, replacing what stood there, and forgets
// it. On failure it stays recorded, as it was.
Status rename_temporary(int slot, const std::wstring& final_path);

// Removes the temporary, open or closed, read-only or not, and forgets it.
void remove_temporary(int slot);

// Installs the console control handler.
void install_temporary_console_handler();

// Removes the named temporaries now and lets no new one be made, for a run that ends at
// once; those still marked for deletion go with the process.
void remove_live_temporaries();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_WINDOWS_TEMPORARIES_H_
