#!/usr/bin/env bash
# Builds the fuzz preset (the target and zemra, with clang) and runs the file-pass fuzz
# target for the given number of seconds (default 60), starting from the committed seed
# corpus. Extra arguments go to libFuzzer (for example -fork=4 for a longer campaign).
# Exits non-zero when the build fails (a broken lock contract among others), or when the
# fuzzer finds a crash, a sanitizer error or a result that differs from the model; the
# input that caused it is written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
# zemra too, so that every product file is built by clang, whose build checks the lock
# contracts (-Wthread-safety).
cmake --build --preset fuzz --target pass_fuzz zemra -j "${ZEMRA_JOBS_PER_GROUP:-$(nproc 2>/dev/null || echo 2)}"

# The fuzzer adds the inputs it finds to its first corpus folder: a work copy in the build
# tree, so the committed seeds stay as they are. Inputs found by earlier runs are kept.
work=build/fuzz/corpus
artifacts=build/fuzz/artifacts
mkdir -p "$work" "$artifacts"
for seed in fuzz/corpus/*; do
  [ -e "$work/${seed##*/}" ] || cp "$seed" "$work/"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "== fuzzing the file pass for ${seconds}s =="
build/fuzz/fuzz/pass_fuzz -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$work"
