// Lock contracts the compiler checks: which mutex guards which field, which functions
// need it held. Clang's -Wthread-safety proves them at every build with clang; other
// compilers see nothing.

#ifndef ZEMRA_PLATFORM_THREAD_ANNOTATIONS_H_
#define ZEMRA_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ZEMRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEMRA_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex"), or an object that holds one for its lifetime.
#define CAPABILITY(name) ZEMRA_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ZEMRA_THREAD_ANNOTATION(scoped_lockable)

// On a field: read or written only with the lock held; for a pointer, what it points to.
#define GUARDED_BY(lock) ZEMRA_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) ZEMRA_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function: the caller holds the lock; it takes the lock and returns holding it; it
// lets go of a lock held; the caller must not hold it (the function takes it itself).
#define REQUIRES(...) ZEMRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZEMRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZEMRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZEMRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZEMRA_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ZEMRA_PLATFORM_THREAD_ANNOTATIONS_H_
