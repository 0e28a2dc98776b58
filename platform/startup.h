#ifndef ZEMRA_PLATFORM_STARTUP_H_
#define ZEMRA_PLATFORM_STARTUP_H_

namespace zemra {

// Process-wide settings the program needs before it touches a file, made once by main.
// On POSIX a write past the file-size limit or into a closed pipe then fails with EFBIG or
// EPIPE and is reported like any write error, instead of a signal killing the run and
// leaving an incomplete output behind; and SIGINT, SIGTERM and SIGHUP remove the run's
// temporaries before they end it as they would have (a signal ignored at start stays
// ignored).
void platform_startup();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_STARTUP_H_
