#!/usr/bin/env bash
# Measures zemra against GNU cat, uniq and split, xargs -P 8 over uniq, and for many files
# a minimal program that copies each into an unnamed temporary and links it
# (bench/copy_link.cc), on generated inputs of several shapes, on all the cores it may
# use, on one of them and on two, and prints markdown tables of medians, CPU time, peak
# memory and the ratios that zemra's speed targets use.
#
#   bench/run.sh [ROUNDS]
#
# Environment (defaults for BENCH_SCALE=full, then for BENCH_SCALE=small, a check of the
# script that runs in well under two minutes on two cores):
#   BENCH_ROUNDS         interleaved rounds (9; 3); the argument wins
#   BENCH_SMALL_ROUNDS   interleaved rounds of the small files, which take a few ms
#                        each (31; 21)
#   BENCH_CORES          the columns: "all" runs unpinned, anything else is a CPU list
#                        for taskset -c ("all A A,B", A and B the first two CPUs the
#                        script may run on; "A A,B" when it may run on two, "A" on one)
#   BENCH_DIR            work directory, off the repository (/tmp/zemra-bench)
#   BENCH_MIB            the log, seq and one-long-line inputs, in MiB (200; 8)
#   BENCH_TINY_MIB       the input of 1-3 byte lines, in MiB (120; 4)
#   BENCH_LONG_MIB       each line of the input of several long lines, in MiB (64; 4)
#   BENCH_FILES          how many small files (10000; 500) of BENCH_FILE_KIB (20) KiB
#   BENCH_INPLACE_FILES  how many files (100; 10) of BENCH_INPLACE_MIB (4; 1) MiB in place
#   BENCH_SHAPES         the shapes to run (all: s259 s64k s1m s4m s16m log seq tiny line
#                        long clean many inplace; s259, s64k and s1m are log files of 259
#                        bytes, 64 KiB and 1 MiB, measured against `uniq F out`, s4m and
#                        s16m of 4 and 16 MiB against cat; clean is the log input with no
#                        repeats, rewritten in place with nothing to change)
#   ZEMRA                the binary to measure (default: the release preset's, built here)
# ZEMRA_JOBS, if set, reaches zemra unchanged.
#
# Every command runs once per round, in turn, each round starting with another one. Each
# output is moved aside and deleted after its run, the inputs that an in-place run
# rewrites are copied back before it, and dirty pages are flushed (sync) before every
# run: none of that is timed. The page cache stays warm: every run reads cached input.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
scale=${BENCH_SCALE:-full}
case $scale in
  full) defaults=(9 200 120 64 10000 100 4 31) ;;
  small) defaults=(3 8 4 4 500 10 1 21) ;;
  *)
    echo "bench: BENCH_SCALE is full or small" >&2
    exit 2
    ;;
esac
rounds=${1:-${BENCH_ROUNDS:-${defaults[0]}}}
mib=${BENCH_MIB:-${defaults[1]}}
tiny_mib=${BENCH_TINY_MIB:-${defaults[2]}}
long_mib=${BENCH_LONG_MIB:-${defaults[3]}}
files=${BENCH_FILES:-${defaults[4]}}
file_kib=${BENCH_FILE_KIB:-20}
inplace_files=${BENCH_INPLACE_FILES:-${defaults[5]}}
inplace_mib=${BENCH_INPLACE_MIB:-${defaults[6]}}
small_rounds=${BENCH_SMALL_ROUNDS:-${defaults[7]}}
shapes=${BENCH_SHAPES:-s259 s64k s1m s4m s16m log seq tiny line long clean many inplace}
# The CPUs this script may run on, as taskset -c lists them, one a line.
allowed_cpus() {
  sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= (NF == 2 ? $2 : $1); ++c) print c }'
}
if [[ -z ${BENCH_CORES:-} ]]; then
  mapfile -t cpus < <(allowed_cpus)
  case ${#cpus[@]} in
    0) columns="all" ;;
    1) columns="${cpus[0]}" ;;
    2) columns="${cpus[0]} ${cpus[0]},${cpus[1]}" ;;
    *) columns="all ${cpus[0]} ${cpus[0]},${cpus[1]}" ;;
  esac
else
  columns=$BENCH_CORES
fi
work=${BENCH_DIR:-/tmp/zemra-bench}
repeat_percent=30

for n in "$rounds" "$mib" "$tiny_mib" "$long_mib" "$files" "$file_kib" "$inplace_files" \
  "$inplace_mib" "$small_rounds"; do
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bench/run.sh [ROUNDS] (counts and sizes are positive integers: $n)" >&2
    exit 2
  fi
done
for shape in $shapes; do
  case $shape in
    s259 | s64k | s1m | s4m | s16m | log | seq | tiny | line | long | clean | many | inplace) ;;
    *)
      echo "bench: unknown shape $shape" >&2
      exit 2
      ;;
  esac
done
has_shape() { [[ " $shapes " == *" $1 "* ]]; }
for column in $columns; do
  if [[ $column != all ]] && ! [[ $column =~ ^[0-9]+([-,][0-9]+)*$ ]]; then
    echo "bench: BENCH_CORES holds \"all\" and CPU lists for taskset -c ($column)" >&2
    exit 2
  fi
done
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
  (cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j8 --target zemra >/dev/null)
  ZEMRA=$repo/build/release/zemra
fi
zemra=$(cd "$(dirname "$ZEMRA")" && pwd)/$(basename "$ZEMRA")

# The generator, the timer and the copy-and-link floor, rebuilt when their sources change.
tools=$work/tools
mkdir -p "$tools"
for tool in gen_log measure copy_link; do
  if [[ ! -x $tools/$tool || $repo/bench/$tool.cc -nt $tools/$tool ]]; then
    "${CXX:-c++}" -O2 -std=c++20 -pthread -o "$tools/$tool" "$repo/bench/$tool.cc"
  fi
done
gen=$tools/gen_log
source "$repo/bench/lib.sh"

# The inputs: generated once, the same bytes every time; sizes are in the names.
s259=$work/small-259B.txt
s64k=$work/small-64KiB.txt
s1m=$work/small-1MiB.txt
s4m=$work/small-4MiB.txt
s16m=$work/small-16MiB.txt
log=$work/log-${mib}MiB.txt
seq_file=$work/seq-${mib}MiB.txt
tiny=$work/tiny-${tiny_mib}MiB.txt
line=$work/line-${mib}MiB.txt
long=$work/long-4x${long_mib}MiB.txt
clean=$work/clean-${mib}MiB.txt
many=$work/many-${files}x${file_kib}KiB
inplace=$work/inplace-${inplace_files}x${inplace_mib}MiB
has_shape s259 && make_small "$s259" 259
has_shape s64k && make_small "$s64k" $((64 << 10))
has_shape s1m && make_small "$s1m" $((1 << 20))
has_shape s4m && make_small "$s4m" $((4 << 20))
has_shape s16m && make_small "$s16m" $((16 << 20))
has_shape log && make_file "$log" log $((mib << 20)) "$repeat_percent"
has_shape seq && make_file "$seq_file" seq $((mib << 20))
has_shape tiny && make_file "$tiny" tiny $((tiny_mib << 20)) "$repeat_percent"
has_shape line && make_file "$line" line $((mib << 20))
has_shape long && make_file "$long" long $((long_mib << 20)) 4
has_shape clean && make_file "$clean" log $((mib << 20)) 0
has_shape many && make_dir "$many" "$files" $((file_kib << 10))
has_shape inplace && make_dir "$inplace" "$inplace_files" $((inplace_mib << 20))

cd "$work"
discard_all

# Correctness, once per shape, outside the timed runs; it also notes each input's facts.
facts=$work/facts
rm -rf "$facts"
mkdir -p "$facts"
for shape in s259 s64k s1m s4m s16m; do
  has_shape $shape && check_file $shape "$(input_of $shape)"
done
has_shape log && check_file log "$log" in-place
has_shape seq && check_file seq "$seq_file"
has_shape tiny && check_file tiny "$tiny"
has_shape line && check_file line "$line"
has_shape long && check_file long "$long"
has_shape clean && check_clean clean "$clean"
has_shape many && check_dir many "$many"
has_shape inplace && check_dir inplace "$inplace" in-place

# The commands, by shape: "shape:name" in the order of the table. The small and mid-size
# files have rounds of their own.
small_cases=()
for shape in s259 s64k s1m; do
  has_shape $shape && small_cases+=("$shape:k" "$shape:uniqout")
done
for shape in s4m s16m; do
  has_shape $shape && small_cases+=("$shape:k" "$shape:cat")
done
cases=()
has_shape log && cases+=(log:k log:s8 log:inplace log:cat log:uniq log:split)
has_shape seq && cases+=(seq:k seq:s8 seq:cat seq:uniq seq:split)
has_shape tiny && cases+=(tiny:k tiny:cat tiny:uniq)
has_shape line && cases+=(line:k line:s8 line:cat line:uniq)
has_shape long && cases+=(long:k long:s8 long:cat)
has_shape clean && cases+=(clean:inplace clean:catnull)
has_shape many && cases+=(many:k many:k1 many:kr many:kr1 many:xargs many:cl1 many:cln many:clr1
  many:clrn)
has_shape inplace && cases+=(inplace:inplace inplace:k inplace:synced)

results_root=$work/results
rm -rf "$results_root"
for column in $columns; do mkdir -p "$results_root/$column"; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_rounds "$small_rounds" "${small_cases[@]}"
run_rounds "$rounds" "${cases[@]}"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cases=("${small_cases[@]}" "${cases[@]}")

report | tee "$work/results.md"
