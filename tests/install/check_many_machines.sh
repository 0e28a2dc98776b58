#!/usr/bin/env bash
# Runs the recipes of doc/many_machines.md through GNU parallel on this machine
# (--sshlogin 2/:) and checks that they leave byte for byte the files of one zemra run over
# the same files, and that the summed summaries are that run's summary.
# Usage: check_many_machines.sh ZEMRA SOURCE_DIR
# Exits 77 (skipped) without GNU parallel, or 1 when ZEMRA_REQUIRE_ALL=1 asks for every tool.
set -euo pipefail
zemra=$(realpath "$1")
source=$(realpath "$2")

fail() {
  echo "FAIL: $*"
  exit 1
}
missing() {
  if [[ ${ZEMRA_REQUIRE_ALL:-0} == 1 ]]; then fail "$* (ZEMRA_REQUIRE_ALL=1)"; fi
  echo "SKIP: $*"
  exit 77
}
command -v parallel >/dev/null 2>&1 || missing "GNU parallel is not installed"
parallel --version 2>/dev/null | grep -q "GNU parallel" ||
  missing "the parallel command is not GNU parallel"
command -v taskset >/dev/null 2>&1 || missing "taskset is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/zemra-machines.XXXXXX")
trap 'rm -rf "$work"' EXIT
# GNU parallel keeps its state under the home directory: a fresh one, not the user's.
export HOME=$work/home
mkdir "$HOME"
# The recipes name zemra as an installed program would be named.
PATH=$(dirname "$zemra"):$PATH

# The files: the sample, runs of duplicates long enough for the writer thread, names with
# spaces, quotes and a dollar sign, an empty file, a last line without a newline, a
# subdirectory.
set=$work/set
mkdir -p "$set/logs/sub"
cp "$source/examples/sample.log" "$set/logs/sample.log"
cp "$source/examples/sample.log" "$set/logs/with space.log"
cp "$source/examples/sample.log" "$set/logs/it's \$HOME.log"
seq 300000 | awk '{print int($1 / 3)}' >"$set/logs/sub/long runs.log"
: >"$set/logs/empty.log"
printf 'a\na\nb\nb' >"$set/logs/no newline.log"
for i in 1 2 3 4 5 6; do printf 'x\nx\ny %s\ny %s\nx\n' "$i" "$i" >"$set/logs/sub/f$i.log"; done

# Each recipe runs in a copy of the set, from its top, as the doc has it.
in_copy() {
  local name=$1
  shift
  cp -a "$set" "$work/$name"
  (cd "$work/$name" && "$@")
}
total() {
  awk '/^Uniqe.d / {files += $2; found += $5}
       END {printf "Uniqe\047d %d files, found %d duplicates.\n", files, found}'
}
one_run() {
  local names=()
  mapfile -t names < <(find logs -name '*.log' | sort)
  zemra "$@" "${names[@]}"
}
# The warnings that --transferfile, --return and --cleanup mean nothing for the local
# machine go to standard error; every job's summary to standard output.
recipe() {
  find logs -name '*.log' | parallel --will-cite --sshlogin 2/: --transferfile {} "$@" | total
}
same_files() {
  diff -r "$work/$1" "$work/$2" >"$work/diff" || { cat "$work/diff"; fail "$2 differs from $1"; }
}

# The CPUs this process may use, one a line, for the recipe that gives each job its own.
cpu_list() {
  local list range
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  for range in ${list//,/ }; do
    seq "${range%-*}" "${range#*-}"
  done
}

expected=$(in_copy one_keep one_run -k)
[[ $expected == "Uniqe'd 12 files, found "* && $expected != *" found 0 duplicates." ]] ||
  fail "one run over the set said: $expected"
[[ -f "$work/one_keep/logs/it's \$HOME.log.zem" ]] || fail "one run left no .zem files"

got=$(in_copy parallel_keep recipe --return {}.zem --cleanup zemra -k {} 2>"$work/stderr") ||
  { cat "$work/stderr"; fail "the -k recipe failed"; }
[[ $got == "$expected" ]] || fail "the -k recipe's summaries add up to '$got', not '$expected'"
same_files one_keep parallel_keep
echo "-k on 2 jobs: the files of one run; $got"

cpu_list >"$work/cpus"
if [[ $(wc -l <"$work/cpus") -ge 2 ]]; then
  cp "$work/cpus" "$set/cpus"
  cp "$work/cpus" "$work/one_keep/cpus"
  # shellcheck disable=SC2016 # expanded by the shell each job runs in
  got=$(in_copy parallel_pinned recipe --return {}.zem --cleanup \
    'taskset -c "$(sed -n {%}p cpus)" zemra -k {}' 2>"$work/stderr") ||
    { cat "$work/stderr"; fail "the recipe with a CPU a job failed"; }
  [[ $got == "$expected" ]] || fail "the pinned recipe's summaries add up to '$got'"
  same_files one_keep parallel_pinned
  echo "-k on 2 jobs, each on a CPU of its own: the files of one run"
  rm "$set/cpus"
else
  echo "one CPU: the recipe with a CPU a job is not run"
fi

expected=$(in_copy one_in_place one_run)
got=$(in_copy parallel_in_place recipe --return {} --cleanup zemra {} 2>"$work/stderr") ||
  { cat "$work/stderr"; fail "the in-place recipe failed"; }
[[ $got == "$expected" ]] || fail "the in-place recipe's summaries add up to '$got', not '$expected'"
same_files one_in_place parallel_in_place
echo "in place on 2 jobs: the files of one run; $got"
echo "ok: many machines"
