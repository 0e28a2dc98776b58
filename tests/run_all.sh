#!/usr/bin/env bash
# Builds zemra and runs every test: the unit and end-to-end tests under valgrind, a
# short fuzz run, the release build, the build under
# AddressSanitizer and UBSan, and the 32-bit Windows build under Wine when its tool chain
# is installed (tests/windows/install_deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

echo "== valgrind =="
bash tests/valgrind.sh
echo "== fuzz (60 s) =="
bash fuzz/run.sh 60

for preset in release asan; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  echo "== windows-x86 (under Wine) =="
  bash tests/windows/run_tests.sh
else
  echo "== windows-x86: SKIPPED: no MinGW-w64 or Wine here; run tests/windows/install_deps.sh first =="
fi
