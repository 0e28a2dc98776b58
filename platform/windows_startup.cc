#include "platform/startup.h"

// Windows raises no signal for a full file or a closed pipe: the write itself fails.
void platform_startup() {}
