#include <csignal>

#include "platform/startup.h"

void platform_startup() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}
