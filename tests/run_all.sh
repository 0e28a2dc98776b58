#!/usr/bin/env bash
# Builds zemra and runs every test: the unit and end-to-end tests under valgrind, a
# short fuzz run, the 32-bit Windows build under Wine when its tool chain is installed
# (tests/windows/install_deps.sh), the release build, the build under AddressSanitizer
# and UBSan, and the unit and end-to-end tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The release build first: the Windows run drives its end-to-end tests against zemra.exe.
echo "== release build =="
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

echo "== valgrind =="
bash tests/valgrind.sh
echo "== fuzz (60 s) =="
bash fuzz/run.sh 60

if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  echo "== windows-x86 (under Wine) =="
  bash tests/windows/run_tests.sh
else
  echo "== windows-x86: SKIPPED: no MinGW-w64 or Wine here; run tests/windows/install_deps.sh first =="
fi

# Last, so that ctest's summary closes the output.
for preset in release asan tsan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
