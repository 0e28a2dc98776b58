#!/usr/bin/env bash
# Measures the Windows build under Wine against Windows' own copy, on a generated LF log:
# `wine zemra.exe -k F` against `wine cmd /c copy /b F out`, interleaved rounds, each
# command in turn and each round starting with another one, on the CPUs given, and prints
# the medians and the median of the per-round ratios.
#
#   bench/wine.sh [ROUNDS]
#
# Environment:
#   BENCH_ROUNDS   interleaved rounds (9); the argument wins
#   BENCH_CORES    a CPU list for taskset -c (the first two CPUs the script may run on)
#   BENCH_DIR      work directory, off the repository (/tmp/zemra-bench-wine)
#   BENCH_MIB      the log, in MiB (256)
#   ZEMRA_EXE      the program to measure (default: build/windows-x86/zemra.exe, built by
#                  tests/windows/run_tests.sh)
#
# Wine's server is started once and kept for every run, as a Windows machine's services
# are, so each run pays only its own start. Outputs are deleted and dirty pages flushed
# between runs (not timed); the page cache stays warm.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-${BENCH_ROUNDS:-9}}
mib=${BENCH_MIB:-256}
work=${BENCH_DIR:-/tmp/zemra-bench-wine}
exe=${ZEMRA_EXE:-$repo/build/windows-x86/zemra.exe}
for n in "$rounds" "$mib"; do
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "bench: rounds and sizes are whole numbers from 1 up" >&2
    exit 2
  fi
done
if [[ ! -f $exe ]]; then
  echo "bench: no $exe (bash tests/windows/run_tests.sh builds it)" >&2
  exit 2
fi
if [[ -z ${BENCH_CORES:-} ]]; then
  BENCH_CORES=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= (NF == 2 ? $2 : $1); ++c) print c }' | head -2 | paste -sd,)
fi

export WINEPREFIX=${WINEPREFIX:-$repo/build/windows-x86/wine-prefix}
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

tools=$work/tools
mkdir -p "$tools"
for tool in gen_log measure; do
  if [[ ! -x $tools/$tool || $repo/bench/$tool.cc -nt $tools/$tool ]]; then
    "${CXX:-c++}" -O2 -std=c++20 -pthread -o "$tools/$tool" "$repo/bench/$tool.cc"
  fi
done
log=$work/log-${mib}MiB.txt
if [[ ! -f $log ]]; then
  echo "generating $log ..." >&2
  "$tools/gen_log" log $((mib << 20)) 30 "$log.new" && mv "$log.new" "$log"
fi
cd "$work"
rm -f log.zem-check "$log.zem" out.txt

wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# What the Windows build writes is the LF log with CR LF line ends, repeats dropped: the
# native build's result with LF turned into CR LF.
wine "$exe" -k "$(basename "$log")" </dev/null >/dev/null
native=$repo/build/release/zemra
if [[ -x $native ]]; then
  cp "$log" log.zem-check
  "$native" -k log.zem-check >/dev/null
  if ! sed 's/$/\r/' log.zem-check.zem | cmp -s - "$log.zem"; then
    echo "bench: zemra.exe's output is not the native result with CR LF line ends" >&2
    exit 1
  fi
  rm -f log.zem-check log.zem-check.zem
fi
rm -f "$log.zem"

name=$(basename "$log")
run() {
  sync
  case $1 in
    k) taskset -c "$BENCH_CORES" "$tools/measure" wine "$exe" -k "$name" </dev/null ;;
    copy) taskset -c "$BENCH_CORES" "$tools/measure" wine cmd /c copy /b "$name" out.txt \
      </dev/null ;;
  esac
  rm -f "$name.zem" out.txt
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >k.times
: >copy.times
for ((r = 0; r < rounds; ++r)); do
  if ((r % 2 == 0)); then order=(k copy); else order=(copy k); fi
  for c in "${order[@]}"; do run "$c" | cut -d' ' -f1 >>"$c.times"; done
  echo "round $((r + 1))/$rounds ..." >&2
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio=$(paste k.times copy.times | awk '{ print $1 / $2 }' | median)
echo "$rounds interleaved rounds on CPUs $BENCH_CORES, a ${mib} MiB LF log (load $load_before before, $load_after after)"
echo
echo "| command | median s |"
echo "|---|---|"
echo "| \`wine zemra.exe -k F\` | $(median <k.times) |"
echo "| \`wine cmd /c copy /b F out\` | $(median <copy.times) |"
echo
printf '`zemra.exe -k` / copy, median of the per-round ratios: %.2f (at most 1.3)\n' "$ratio"
