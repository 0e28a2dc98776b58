#!/usr/bin/env bash
# Runs the unit tests, and the end-to-end tests when they are built, under valgrind's
# memcheck: any memory error or leak fails the run. Uses the valgrind preset (an optimised
# build with debug info, build/valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 4 ]; then jobs=4; fi

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi

cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$jobs"
build=build/valgrind

echo "== unit tests under valgrind =="
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
  "$build/tests/zemra_unit_tests" --gtest_brief=1

# The end-to-end harness runs the binary through the command prefix in ZEMRA_COMMAND.
listed=$(ctest --test-dir "$build" -N -R e2e)
if grep -q 'Total Tests: [1-9]' <<<"$listed"; then
  echo "== end-to-end tests with zemra under valgrind =="
  ZEMRA_COMMAND="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,possible $PWD/$build/zemra" \
    ctest --test-dir "$build" -R e2e -j "$jobs" --timeout 900 --output-on-failure
else
  echo "valgrind.sh: no end-to-end tests in $build; only the unit tests ran under valgrind"
fi
