#!/usr/bin/env bash
# Runs the unit tests, and the end-to-end tests that drive the pass, the platform layer
# and the workers, under valgrind's memcheck: any memory error or leak fails the run. Uses
# the valgrind preset (an optimised build with debug info, build/valgrind), whose ctest
# shards run the unit tests under valgrind and start every zemra of the end-to-end tests
# under it. Arguments go to ctest (for example -R '^unit_2$' for one shard).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZEMRA_JOBS_PER_GROUP:-$(nproc 2>/dev/null || echo 2)}

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi

cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$jobs"
ctest --preset valgrind -j "$jobs" "$@"
