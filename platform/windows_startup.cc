#include "platform/startup.h"
#include "platform/windows_temporaries.h"

namespace zemra {

// Windows raises no signal for a full file or a closed pipe: the write itself fails.
// Ctrl-C, Ctrl-Break and closing the console remove the run's temporaries before the
// system ends the run; any other end removes the ones being written with their handles.
void platform_startup() {
  install_temporary_console_handler();
}

}  // namespace zemra
