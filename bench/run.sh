#!/usr/bin/env bash
# Measures zemra against GNU uniq, split and cat on a generated log-like file.
#
#   bench/run.sh [RUNS]
#
# RUNS (default 7, or $BENCH_RUNS) interleaved rounds; the table gives the median.
# Environment: BENCH_DIR   work directory (default /tmp/zemra-bench; kept off the repo)
#              BENCH_MIB   size of the log file in MiB (default 400)
#              BENCH_LONG_MIB  length of each long line in MiB (default 64)
#              ZEMRA       the binary to measure (default: the release preset's, built here)
#
# Every tool writes a fresh output: outputs are removed before each run. The page cache
# is left alone, so every run reads a warm input.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-${BENCH_RUNS:-7}}
work=${BENCH_DIR:-/tmp/zemra-bench}
mib=${BENCH_MIB:-400}
long_mib=${BENCH_LONG_MIB:-64}
repeat_percent=30

if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/run.sh [RUNS]" >&2
  exit 2
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$work/" in
  "$repo"/*)
    echo "bench: BENCH_DIR must lie outside the repository ($work)" >&2
    exit 2
    ;;
esac

# The binary under test.
if [[ -z ${ZEMRA:-} ]]; then
  (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target zemra >/dev/null)
  ZEMRA=$repo/build/release/zemra
fi
zemra=$(cd "$(dirname "$ZEMRA")" && pwd)/$(basename "$ZEMRA")

# The generator and the timer, rebuilt when their sources change.
tools=$work/tools
mkdir -p "$tools"
for tool in gen_log measure; do
  if [[ ! -x $tools/$tool || $repo/bench/$tool.cc -nt $tools/$tool ]]; then
    "${CXX:-c++}" -O2 -std=c++20 -o "$tools/$tool" "$repo/bench/$tool.cc"
  fi
done

# The inputs: generated once, the same bytes every time.
log=$work/log-${mib}MiB.txt
long=$work/long-${long_mib}MiB.txt
if [[ ! -f $log || $tools/gen_log -nt $log ]]; then
  echo "generating $log ..."
  "$tools/gen_log" log $((mib * 1024 * 1024)) "$repeat_percent" "$log"
fi
if [[ ! -f $long || $tools/gen_log -nt $long ]]; then
  echo "generating $long ..."
  "$tools/gen_log" long $((long_mib * 1024 * 1024)) "$long"
fi

cd "$work"
clean() {
  rm -f out expected "$log.zem" "$long.zem" "$log".[0-9] "$long".[0-9] part.??
}
clean

# Correctness, once: zemra -k gives what uniq gives, and the parts of -s8 joined too.
check() {
  local input=$1
  LC_ALL=C uniq "$input" >expected
  "$zemra" -k "$input" >/dev/null
  cmp -s "$input.zem" expected || { echo "bench: zemra -k $input differs from uniq" >&2; exit 1; }
  "$zemra" -s8 "$input" >/dev/null
  cat "$input".[0-7] | cmp -s - expected ||
    { echo "bench: the parts of zemra -s8 $input differ from uniq" >&2; exit 1; }
  [[ ! -e $input.8 ]] || { echo "bench: zemra -s8 $input wrote a ninth part" >&2; exit 1; }
  clean
}
check "$log"
check "$long"

# One timed run: "seconds max_rss_kib" appended to results/NAME.
results=$work/results
rm -rf "$results"
mkdir -p "$results"
time_run() {
  local name=$1
  shift
  clean
  "$tools/measure" "$@" >>"$results/$name" ||
    { echo "bench: $name failed" >&2; exit 1; }
  clean
}
run_case() {
  case $1 in
    zemra_k) time_run zemra_k "$zemra" -k "$log" ;;
    uniq) LC_ALL=C time_run uniq -o out uniq "$log" ;;
    cat) time_run cat -o out cat "$log" ;;
    zemra_s8) time_run zemra_s8 "$zemra" -s8 "$log" ;;
    split) time_run split split -n l/8 "$log" part. ;;
    long_k) time_run long_k "$zemra" -k "$long" ;;
    long_s8) time_run long_s8 "$zemra" -s8 "$long" ;;
    long_cat) time_run long_cat -o out cat "$long" ;;
  esac
}

cases=(zemra_k uniq cat zemra_s8 split long_k long_s8 long_cat)
for ((round = 0; round < runs; ++round)); do
  echo -n "round $((round + 1))/$runs ..." >&2
  # Each round starts with another tool, so none always runs first.
  for ((i = 0; i < ${#cases[@]}; ++i)); do
    run_case "${cases[(i + round) % ${#cases[@]}]}"
  done
  echo >&2
done

# column 1 = seconds, 2 = peak RSS in KiB
median() {
  sort -n -k"$2","$2" "$results/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
minmax() {
  sort -n -k1,1 "$results/$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f %.3f", lo, hi }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "MISSED") }'; }

lines=$(wc -l <"$log")
unique=$(LC_ALL=C uniq "$log" | wc -l)
long_line=$(awk '{ n = length($0) + 1; if (n > m) m = n } END { print m }' "$long")

echo
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(uname -sr), work dir on $(df -T "$work" | awk 'NR == 2 { print $2 }')"
echo "tools:   $("$zemra" -? | head -2 | tr -d '\r' | paste -sd ' ')"
echo "         $(uniq --version | head -1), $(cat --version | head -1), $(split --version | head -1)"
echo "input:   $log: $(stat -c %s "$log") bytes, $lines lines," \
  "$((lines - unique)) repeat the line before ($(awk -v d=$((lines - unique)) -v n="$lines" 'BEGIN { printf "%.1f", 100 * d / n }')%)"
echo "         $long: $(stat -c %s "$long") bytes, longest line $long_line bytes"
echo "runs:    $runs interleaved rounds, median wall time; warm page cache (nothing dropped);"
echo "         every output removed before each run, so each run writes a fresh file"
echo "         (GNU cat copies with copy_file_range, inside the kernel, where it can)"
echo
printf '%-36s %9s %9s %9s %12s\n' command "median s" "min s" "max s" "peak RSS"
row() {
  local name=$1 label=$2
  read -r lo hi <<<"$(minmax "$name")"
  printf '%-36s %9.3f %9s %9s %8.1f MiB\n' "$label" "$(median "$name" 1)" "$lo" "$hi" \
    "$(awk -v k="$(median "$name" 2)" 'BEGIN { print k / 1024 }')"
}
row zemra_k "zemra -k FILE"
row uniq "LC_ALL=C uniq FILE > out"
row cat "cat FILE > out"
row zemra_s8 "zemra -s8 FILE"
row split "split -n l/8 FILE part."
row long_k "zemra -k LONG"
row long_s8 "zemra -s8 LONG"
row long_cat "cat LONG > out"

t_k=$(median zemra_k 1)
t_uniq=$(median uniq 1)
t_cat=$(median cat 1)
t_s8=$(median zemra_s8 1)
t_split=$(median split 1)
r_uniq=$(ratio "$t_k" "$t_uniq")
r_cat=$(ratio "$t_k" "$t_cat")
r_s8=$(ratio "$t_s8" "$t_cat")
echo
printf '%-36s %6s   %s\n' ratio value target
printf '%-36s %6s   %s\n' "zemra -k / uniq" "$r_uniq" "<= 0.25 (4x faster): $(verdict "$r_uniq" 0.25)"
printf '%-36s %6s   %s\n' "zemra -k / cat" "$r_cat" "<= 1.20: $(verdict "$r_cat" 1.20)"
printf '%-36s %6s   %s\n' "zemra -s8 / cat" "$r_s8" "<= 1.40: $(verdict "$r_s8" 1.40)"
printf '%-36s %6s\n' "zemra -s8 / split -n l/8" "$(ratio "$t_s8" "$t_split")"
for name in long_k long_s8; do
  r=$(awk -v k="$(median "$name" 2)" -v l="$long_line" 'BEGIN { printf "%.2f", k * 1024 / l }')
  printf '%-36s %6s   %s\n' "peak RSS / longest line ($name)" "$r" "<= about 2: $(verdict "$r" 2.2)"
done
