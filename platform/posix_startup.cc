#include <csignal>

#include "platform/posix_temporaries.h"
#include "platform/startup.h"

namespace zemra {

void platform_startup() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  install_temporary_signal_handlers();
}

}  // namespace zemra
