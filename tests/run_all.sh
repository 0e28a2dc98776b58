#!/usr/bin/env bash
# Builds zemra and runs every test group:
#   format    clang-format --dry-run -Werror over the C++ sources
#   release   the release build and its unit and end-to-end tests
#   install   the manual page, an install into a prefix, the Debian package
#   valgrind  the unit tests and the pass, platform and worker end-to-end tests under memcheck
#   tsan      the same tests built with ThreadSanitizer
#   asan      every unit and end-to-end test built with AddressSanitizer and UBSan
#   windows   clang's lock-contract check of the Windows files, the 32-bit Windows build
#             and its tests under Wine (tests/windows/install_deps.sh)
#   fuzz      the clang build of every product file, which checks the lock contracts
#             (-Wthread-safety), and a 60-second fuzz run of the file pass
#
# Every group runs, whatever the others do. Groups run side by side, a few at a time, each
# into its own log under build/ci/; the log of each group that failed is printed at the
# end, then one line per group: passed, failed or skipped and why. The run fails if any
# group failed. A group whose tool is not installed is skipped; ZEMRA_REQUIRE_ALL=1 (set
# by .ci/run) makes that a failure. Names as arguments run only those groups:
#   bash tests/run_all.sh format release
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# In the order they start: the longest first, the fuzz run (one core for a minute) among
# them, the Windows group last, its shards filling the cores to the end.
all_groups=(format release valgrind fuzz tsan asan windows install)
groups=("$@")
[ "${#groups[@]}" -ne 0 ] || groups=("${all_groups[@]}")

cores=$(nproc 2>/dev/null || echo 2)
# A few groups at a time, each with a share of the cores: every group's shards and
# compilers keep the cores busy while the others wait, and the memory stays bounded.
slots=$((cores / 2))
((slots >= 2)) || slots=2
((slots <= 4)) || slots=4
jobs=$((cores / slots + 1))
((jobs >= 2)) || jobs=2
export ZEMRA_JOBS_PER_GROUP=$jobs

logs=$root/build/ci
rm -rf "$logs"
mkdir -p "$logs"

# A group ends with status 77 to be skipped, after writing its reason with skip.
skip() {
  echo "$*" >"$logs/$group.skip"
  echo "SKIPPED: $*"
  exit 77
}
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed: $2"
}

# Waits for the release build, whose end-to-end harness the other test groups run; false
# when it failed.
release_built() {
  while [ ! -e "$logs/release.built" ]; do sleep 1; done
  [ "$(cat "$logs/release.built")" = 0 ]
}

group_format() {
  need clang-format "bash tests/install_deps.sh"
  local sources
  sources=$(git ls-files '*.cc' '*.h' 2>/dev/null) || sources=$(find cli pass platform tests fuzz bench -name '*.cc' -o -name '*.h')
  # shellcheck disable=SC2086
  clang-format --dry-run -Werror $sources && echo "$(wc -w <<<"$sources") files are formatted"
}

group_release() {
  local status=0
  cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" || status=1
  echo "$status" >"$logs/release.built"
  [ "$status" = 0 ] || return 1
  ctest --preset release -LE install -j "$jobs"
}

group_install() {
  release_built || { echo "the release build failed"; return 1; }
  ctest --preset release -L install -j "$jobs"
}

# The valgrind and sanitizer trees run the release tree's end-to-end harness.
group_checked() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs" || return 1
  release_built || { echo "the release build, whose end-to-end harness runs here, failed"; return 1; }
  ctest --preset "$1" -j "$jobs"
}
group_valgrind() {
  need valgrind "bash tests/install_deps.sh"
  group_checked valgrind
}
group_tsan() { group_checked tsan; }
group_asan() { group_checked asan; }

group_windows() {
  need i686-w64-mingw32-g++-posix "run tests/windows/install_deps.sh"
  need wine "run tests/windows/install_deps.sh"
  # It runs the release build's end-to-end tests against zemra.exe.
  release_built || { echo "the release build failed: its end-to-end tests cannot run"; return 1; }
  bash tests/windows/run_tests.sh
}

group_fuzz() {
  need clang++ "bash tests/install_deps.sh"
  bash fuzz/run.sh 60
}

# Runs one group in the background into its log; its status and time go beside the log.
start_group() {
  local group=$1
  (
    started=$(date +%s)
    # The group runs in a subshell of its own, so that skip's exit ends only it.
    ("group_$group") >"$logs/$group.log" 2>&1
    status=$?
    echo "$status $(($(date +%s) - started))" >"$logs/$group.status"
  ) &
  running[$!]=$group
  echo "-- $(date +%T) $group started"
}

for group in "${groups[@]}"; do
  declare -F "group_$group" >/dev/null || {
    echo "run_all.sh: no group $group (groups: ${all_groups[*]})" >&2
    exit 2
  }
done
# The release build goes first when a group that needs it is asked for alone.
for group in "${groups[@]}"; do
  if [[ $group != format && $group != fuzz ]] && [[ " ${groups[*]} " != *" release "* ]]; then
    groups=(release "${groups[@]}")
    break
  fi
done

echo "== $(date +%T) running ${groups[*]}: $slots groups at a time, $jobs jobs each, on $cores cores"
begun=$(date +%s)
declare -A running=()
queue=("${groups[@]}")
while [ "${#queue[@]}" -ne 0 ] || [ "${#running[@]}" -ne 0 ]; do
  while [ "${#queue[@]}" -ne 0 ] && [ "${#running[@]}" -lt "$slots" ]; do
    start_group "${queue[0]}"
    queue=("${queue[@]:1}")
  done
  wait -n
  for pid in "${!running[@]}"; do
    group=${running[$pid]}
    if [ -e "$logs/$group.status" ]; then
      wait "$pid"
      unset "running[$pid]"
      read -r status seconds <"$logs/$group.status"
      echo "-- $(date +%T) $group ended (status $status, ${seconds}s)"
    fi
  done
done
total=$(($(date +%s) - begun))

failed=0
lines=()
for group in "${groups[@]}"; do
  read -r status seconds <"$logs/$group.status"
  took="$((seconds / 60))m$(printf '%02d' $((seconds % 60)))s"
  if [ "$status" = 0 ]; then
    lines+=("$(printf '%-9s passed   %7s' "$group" "$took")")
  elif [ "$status" = 77 ] && [ "${ZEMRA_REQUIRE_ALL:-0}" != 1 ]; then
    lines+=("$(printf '%-9s skipped  %7s  %s' "$group" "$took" "$(cat "$logs/$group.skip")")")
  else
    failed=1
    reason="status $status"
    [ "$status" != 77 ] || reason="not run: $(cat "$logs/$group.skip")"
    echo
    echo "==================== $group failed ($reason): build/ci/$group.log ===================="
    cat "$logs/$group.log"
    lines+=("$(printf '%-9s FAILED   %7s  %s, log above and in build/ci/%s.log' "$group" "$took" "$reason" "$group")")
  fi
done
echo
echo "== test groups, $((total / 60))m$(printf '%02d' $((total % 60)))s in all:"
printf '%s\n' "${lines[@]}"
exit "$failed"
