// Process-wide settings made once by main before any file is touched.

#ifndef ZEMRA_PLATFORM_STARTUP_H_
#define ZEMRA_PLATFORM_STARTUP_H_

namespace zemra {

// Process-wide settings the program needs before it touches a file, made once by main.
// On POSIX a standard descriptor the process was started without is opened on the null
// device, so no file of the run takes its number; a write past the file-size limit or
// into a closed pipe then fails with EFBIG or EPIPE and is reported like any write error,
// instead of a signal killing the run and leaving an incomplete output behind. Once the
// run may leave a name behind, every signal whose default ends the process removes the
// run's named temporaries before it ends it as it would have (a signal ignored at start
// stays ignored); a run of one small file never needs it, and sets none of it up. Under a
// limit on the address space, memory a pass frees goes back to the system at once.
void platform_startup();

// Gives the free memory the heap still holds back to the system: once the workers of a
// run have ended, so that the files done one at a time after a shortage have what they
// held, as they would in a run one file at a time.
void give_back_free_memory();

// Called before the process starts its first thread besides the main one: a signal may
// then reach a thread other than the one naming an output, so the handlers that remove
// the run's temporaries must be in place.
void prepare_for_threads();

// Ends the run at once, for memory the program's own bookkeeping cannot get (a name, a
// list growing): says "zemra: Cannot allocate memory" on standard error, removes the
// run's named temporaries and exits with status 1. The buffers of a file's lines are
// not bookkeeping: without them only that file fails, and the run goes on.
[[noreturn]] void end_run_out_of_memory();

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_STARTUP_H_
