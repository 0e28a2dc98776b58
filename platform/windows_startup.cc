#include "platform/startup.h"

namespace zemra {

// Windows raises no signal for a full file or a closed pipe: the write itself fails.
// Ctrl-C ends the program without a handler; the temporaries it may leave are known by
// their name, and no result's name ever holds an incomplete file.
void platform_startup() {}

}  // namespace zemra
