#!/usr/bin/env bash
# Builds zemra and runs every test: the unit and end-to-end tests under valgrind, a
# short fuzz run, the 32-bit Windows build under Wine when its tool chain is installed
# (tests/windows/install_deps.sh), the release build, the build under AddressSanitizer
# and UBSan, and the unit and end-to-end tests under ThreadSanitizer.
#
# On a machine with 8 cores or more the three groups (valgrind; fuzz and Windows; the
# sanitizers) run side by side, each into a log of its own that is printed when all are
# done; with fewer they run one after the other. ZEMRA_SERIAL=1 asks for one after the
# other anywhere. The release tests run last, so that ctest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The release build first: the Windows run drives its end-to-end tests against zemra.exe.
echo "== release build =="
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

valgrind_group() {
  echo "== valgrind =="
  bash tests/valgrind.sh
}

fuzz_and_windows_group() {
  echo "== fuzz (60 s) =="
  bash fuzz/run.sh 60
  if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    echo "== windows-x86 (under Wine) =="
    bash tests/windows/run_tests.sh
  else
    echo "== windows-x86: SKIPPED: no MinGW-w64 or Wine here; run tests/windows/install_deps.sh first =="
  fi
}

sanitizer_group() {
  for preset in asan tsan; do
    echo "== $preset =="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
  done
}

groups=(valgrind_group fuzz_and_windows_group sanitizer_group)
if [ "$jobs" -lt 8 ] || [ "${ZEMRA_SERIAL:-0}" = 1 ]; then
  for group in "${groups[@]}"; do "$group"; done
else
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
  pids=()
  for group in "${groups[@]}"; do
    "$group" >"$logs/$group.log" 2>&1 &
    pids+=($!)
  done
  echo "== running side by side: ${groups[*]} =="
  failed=()
  for i in "${!groups[@]}"; do
    if ! wait "${pids[$i]}"; then failed+=("${groups[$i]}"); fi
  done
  for group in "${groups[@]}"; do cat "$logs/$group.log"; done
  if [ "${#failed[@]}" -ne 0 ]; then
    echo "== FAILED: ${failed[*]} (their logs are above) =="
    exit 1
  fi
fi

echo "== release =="
ctest --preset release -j "$jobs"
