#include <windows.h>

#include "platform/startup.h"
#include "platform/windows_temporaries.h"

namespace zemra {

// Windows raises no signal for a full file or a closed pipe: the write itself fails.
// Ctrl-C, Ctrl-Break and closing the console remove the run's temporaries before the
// system ends the run; any other end removes the ones being written with their handles.
void end_run_out_of_memory() {
  static const char MESSAGE[] = "zemra: Cannot allocate memory\r\n";
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), MESSAGE, sizeof MESSAGE - 1, &written, nullptr);
  remove_live_temporaries();
  // At once, with no handler of the process's run: those would want memory too.
  TerminateProcess(GetCurrentProcess(), 1);
  ExitProcess(1);
}

void platform_startup() {
  install_temporary_console_handler();
}

// A thread's stack and the heap's large blocks go back to the system as they are freed.
void give_back_free_memory() {}

// The console handler runs on a thread of its own whatever the run's threads.
void prepare_for_threads() {}

}  // namespace zemra
