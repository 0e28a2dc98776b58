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

# Runs a test binary in shards side by side (valgrind makes every start slow); prints the
# log of each shard that failed.
run_sharded() {
  local shards logs failed i
  shards=$(nproc 2>/dev/null || echo 2)
  if [ "$shards" -gt 8 ]; then shards=8; fi
  logs=$(mktemp -d)
  local pids=()
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$@" --gtest_brief=1 >"$logs/shard-$i.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for ((i = 0; i < shards; i++)); do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "-- shard $i of $shards failed:"
      cat "$logs/shard-$i.log"
    fi
  done
  rm -rf "$logs"
  if [ "$failed" -ne 0 ]; then return 1; fi
  echo "all $shards shards passed"
}

echo "== unit tests under valgrind =="
run_sharded timeout 1200 valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
  "$build/tests/zemra_unit_tests"

# The end-to-end harness runs the binary through the command prefix in ZEMRA_COMMAND.
listed=$(ctest --test-dir "$build" -N -R e2e)
if grep -q 'Total Tests: [1-9]' <<<"$listed"; then
  echo "== end-to-end tests with zemra under valgrind =="
  export ZEMRA_COMMAND="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,possible $PWD/$build/zemra"
  run_sharded timeout 1200 "$build/tests/zemra_e2e_tests"
else
  echo "valgrind.sh: no end-to-end tests in $build; only the unit tests ran under valgrind"
fi
