#!/usr/bin/env bash
# Runs the unit tests, and the end-to-end tests that drive the pass, the platform layer
# and the workers, under valgrind's memcheck: any memory error or leak fails the run. Uses
# the valgrind preset (an optimised build with line tables, build/valgrind), whose ctest
# shards run the unit tests under valgrind, and the release tree's end-to-end harness
# with every zemra it starts under valgrind. Arguments go to ctest (for example
# -R '^unit_2$' for one shard).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZEMRA_JOBS_PER_GROUP:-$(nproc 2>/dev/null || echo 2)}

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi

# The end-to-end tests run the release tree's harness.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target zemra_e2e_tests
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$jobs"
ctest --preset valgrind -j "$jobs" "$@"
