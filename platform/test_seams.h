// The whole surface the product keeps for its tests: hooks that hold or change a step,
// settings no user has, and counts of which way a fast path went. Nothing else in the
// product exists for tests; the program calls none of the hooks and only adds to the counts.

#ifndef ZEMRA_PLATFORM_TEST_SEAMS_H_
#define ZEMRA_PLATFORM_TEST_SEAMS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zemra {

// Besides these, one setting of the environment: ZEMRA_TEST_CORES (a digit from 1 to 9)
// stands for the cores the process may use, so that the end-to-end tests run the
// machinery of many cores on a machine with few (cli/schedule.cc). And the sizes a build
// may make small, as the sanitizer, valgrind and fuzz builds do: ZEMRA_LONG_LINE_SIZE,
// ZEMRA_READ_BLOCK_SIZE, ZEMRA_WRITE_BLOCK_SIZE and ZEMRA_PARTS_SCAN_MIN.

// The run's threads (pass/thread_pool.cc).

// Sets the number of threads that may work at once, at least 1, in place of the one the
// source gives (set_threads_allowed_source); taken by lanes from then on.
void set_threads_allowed(unsigned threads);
// The threads the pool has started since the process began.
unsigned threads_started();

// The ordered windows (pass/ordered_window.cc).

// Called in a claim each time it is about to wait for the window, its places or a job's
// waits, with the window's lock held: a test holds a job open and sees the next claimer
// wait rather than guess when it would.
void set_claim_wait_hook(void (*hook)());

#ifndef _WIN32
// The POSIX outputs (platform/posix_output_file.cc, platform/posix_temporaries.cc).

// Called in a replacement's commit between its last look at the input and the exchange of
// names, where another program may still act.
void set_exchange_hook(void (*hook)());
// Whether outputs may be made without a name (the default), so that both kinds can be
// tried on one file system.
void allow_unnamed_outputs(bool allowed);
// Called within each making of a temporary, after the name is recorded and before its
// file is made.
void set_making_hook(void (*hook)());
#endif

// The fast paths that give up into a slower one with the same result, which only these
// counts tell apart. Each run counts once (a span, a split, a call of the loop), never a
// line, so the counts cost nothing a benchmark sees.
enum class FastPath : size_t {
  kPartsScan,      // a span scanned in parts (pass/parts_scan.cc); gives up with no cut
  kParallelSplit,  // parts made side by side (pass/parallel_split.cc); gives up on any failure
  kShortLines,     // the line loop's words of short lines (pass/line_scan.cc); counts only
                   // the calls that took one, since giving up there is routine
  kListedLines,    // the line loop's stretches taken from their listed line ends; counts
                   // only the calls that took one
};
constexpr size_t FAST_PATHS = 4;

// How often a fast path ran and how often it gave up into its fallback, since the start.
struct FastPathCounts {
  uint64_t taken = 0;
  uint64_t given_up = 0;
};

namespace seams {
inline std::atomic<uint64_t> fast_path_taken[FAST_PATHS];
inline std::atomic<uint64_t> fast_path_given_up[FAST_PATHS];
}  // namespace seams

// Called by the product where a fast path ran (`taken`) or gave up.
inline void count_fast_path(FastPath path, bool taken) {
  auto& counts = taken ? seams::fast_path_taken : seams::fast_path_given_up;
  counts[static_cast<size_t>(path)].fetch_add(1, std::memory_order_relaxed);
}

inline FastPathCounts fast_path_counts(FastPath path) {
  const size_t at = static_cast<size_t>(path);
  return FastPathCounts{seams::fast_path_taken[at].load(std::memory_order_relaxed),
                        seams::fast_path_given_up[at].load(std::memory_order_relaxed)};
}

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_TEST_SEAMS_H_
