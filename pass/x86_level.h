// Whether the processor has the instructions of x86-64-v3, for the loops built for them.

#ifndef ZEMRA_PASS_X86_LEVEL_H_
#define ZEMRA_PASS_X86_LEVEL_H_

// For GCC's builds for x86-64, the only ones with a second build of a loop (the C library's
// header is C as GCC takes it in C++, which clang refuses).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Loops may be built a second time for x86-64-v3 processors, taken where has_x86_64_v3().
#define ZEMRA_X86_64_V3_BUILDS 1
#define ZEMRA_X86_64_V3_TARGET __attribute__((target("arch=x86-64-v3")))
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define ZEMRA_X86_FROM_LIBC 1
#endif

namespace zemra {

// Asked once, of what the C library found at its start where it tells (GNU libc): the
// compiler's own check runs cpuid again, which in a virtual machine traps to the host (3 µs
// a time here), and it ran at every start, 40 to 75 µs of a run over a small file.
inline bool has_x86_64_v3() {
  static const bool has = [] {
#ifdef ZEMRA_X86_FROM_LIBC
    return CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) &&
           CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(FMA) &&
           CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) && CPU_FEATURE_ACTIVE(POPCNT);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3") != 0;
#endif
  }();
  return has;
}

}  // namespace zemra

#endif
#endif  // ZEMRA_PASS_X86_LEVEL_H_
