# The pieces of bench/run.sh: inputs, checks, timed runs and the report. Sourced by it,
# after it has set the sizes, the paths of the inputs, the columns and $work, $tools,
# $gen, $zemra.
# shellcheck shell=bash
# shellcheck disable=SC2154  # the sizes and paths come from bench/run.sh
# shellcheck disable=SC2016  # the labels hold markdown backquotes, not commands
# shellcheck disable=SC2035  # the inputs are named f00000.log ..., never like a switch
shopt -s nullglob

fail() {
  echo "bench: $*" >&2
  exit 1
}

# make_file PATH SHAPE ARGS...: writes PATH with gen_log unless it is there and newer
# than the generator. Written beside and renamed, so a broken run leaves no half input.
make_file() {
  local path=$1
  shift
  if [[ ! -f $path || $gen -nt $path ]]; then
    echo "generating $path ..." >&2
    "$gen" "$1" "${@:2}" "$path.new" && mv "$path.new" "$path"
  fi
}

# make_small PATH BYTES: PATH holds exactly BYTES bytes of log lines: the first BYTES - 1
# of a log and an LF, so that its last line ends as uniq ends it.
make_small() {
  local path=$1
  if [[ ! -f $path || $gen -nt $path ]]; then
    echo "generating $path ..." >&2
    "$gen" log "$2" "$repeat_percent" "$path.log" &&
      { head -c $(($2 - 1)) -- "$path.log" && echo; } >"$path.new" &&
      rm -- "$path.log" && mv -- "$path.new" "$path"
  fi
}

# make_dir DIR COUNT BYTES: DIR/in holds COUNT log files of about BYTES each, and
# DIR/args the NUL-separated pairs "f.log f.log.uniq" that xargs hands to uniq.
make_dir() {
  local dir=$1 count=$2 bytes=$3 name
  if [[ ! -f $dir/done || $gen -nt $dir/done ]]; then
    echo "generating $dir ($count files) ..." >&2
    rm -rf "$dir"
    mkdir -p "$dir/in"
    "$gen" many "$count" "$bytes" "$repeat_percent" "$dir/in"
    (cd "$dir/in" && for name in *.log; do printf '%s\0%s.uniq\0' "$name" "$name"; done) \
      >"$dir/args"
    touch "$dir/done"
  fi
}

# Moves every output of a run aside, then deletes it: a later run always writes fresh
# files, and no deletion falls inside a timed run.
discard_all() {
  local trash=$work/trash path
  rm -rf "$trash"
  mkdir "$trash"
  for path in "$work"/out "$work"/expected "$work"/part.* "$work"/*.zem "$work"/*.txt.[0-9]* \
    "$work"/copy.txt* "$inplace/work"; do
    [[ -e $path || -L $path ]] && mv -- "$path" "$trash/"
  done
  rm -rf "$trash"
  if [[ -d $many/in ]]; then
    find "$many/in" -type f \( -name '*.zem' -o -name '*.uniq' \) -delete
  fi
}

# same FILE EXPECTED WHAT: fails unless FILE holds EXPECTED's bytes.
same() { cmp -s -- "$1" "$2" || fail "$3 differs from uniq"; }

# The parts FILE.0 ... of a split into at most 8, joined, equal EXPECTED.
same_parts() {
  local input=$1 expected=$2 parts=() k
  for ((k = 0; k < 8; ++k)); do
    [[ -e $input.$k ]] || break
    parts+=("$input.$k")
  done
  for ((; k <= 8; ++k)); do
    [[ ! -e $input.$k ]] || fail "zemra -s8 $input left a gap or a ninth part ($input.$k)"
  done
  cat -- "${parts[@]}" | cmp -s - "$expected" || fail "the joined parts of zemra -s8 $input differ from uniq"
}

# check_file SHAPE FILE [in-place]: zemra -k, the joined parts of -s8 and, when asked, an
# in-place run over a copy give what uniq gives. Notes the input's facts for the report.
check_file() {
  local shape=$1 input=$2 expected=$work/expected
  uniq -- "$input" >"$expected"
  "$zemra" -k "$input" >/dev/null
  same "$input.zem" "$expected" "zemra -k $input"
  "$zemra" -s8 "$input" >/dev/null
  same_parts "$input" "$expected"
  if [[ ${3:-} == in-place ]]; then
    cp -- "$input" "$work/copy.txt"
    "$zemra" "$work/copy.txt" >/dev/null
    same "$work/copy.txt" "$expected" "zemra (in place) on a copy of $input"
  fi
  # wc -L counts bytes under LC_ALL=C (no tabs in these inputs); +1 for the LF.
  note_facts "$shape" "$(stat -c %s -- "$input")" "$(wc -l <"$input")" "$(wc -l <"$expected")" \
    $(($(wc -L <"$input") + 1)) 1
  discard_all
}

# check_clean SHAPE FILE: FILE has no line to drop (uniq gives it back), and zemra in
# place leaves it as it is. The timed runs work on FILE itself, which they never change.
check_clean() {
  local shape=$1 input=$2 expected=$work/expected
  uniq -- "$input" >"$expected"
  same "$input" "$expected" "the input with nothing to change, $input,"
  "$zemra" "$input" >/dev/null
  same "$input" "$expected" "$input after zemra in place"
  note_facts "$shape" "$(stat -c %s -- "$input")" "$(wc -l <"$input")" "$(wc -l <"$expected")" \
    $(($(wc -L <"$input") + 1)) 1
  discard_all
}

# same_dir DIR SUFFIX_A SUFFIX_B WHAT: every DIR/*SUFFIX_A holds what the DIR/*SUFFIX_B of
# the same stem holds, and the two sets of stems are the same.
same_dir() {
  local dir=$1
  cmp -s <(cd "$dir" && md5sum -- *"$2" | sed "s/$2\$//") \
    <(cd "$dir" && md5sum -- *"$3" | sed "s/$3\$//") || fail "$4 differs from uniq"
}

# check_dir SHAPE DIR [in-place]: zemra -k over all the files in one call, and when
# asked zemra in place over a copy of them, give what uniq gives for each file.
check_dir() {
  local shape=$1 dir=$2 run=$2/in inputs
  if [[ ${3:-} == in-place ]]; then
    cp -a -- "$dir/in" "$dir/work"
    run=$dir/work
  fi
  (cd "$run" && xargs -0 -P 8 -n 2 -a "$dir/args" uniq)
  (cd "$run" && "$zemra" -k *.log >/dev/null)
  same_dir "$run" .log.zem .log.uniq "zemra -k over $run"
  if [[ $shape == many ]]; then
    find "$run" -name '*.zem' -delete
    (cd "$run" && "$tools/copy_link" -j 4 *.log && "$tools/copy_link" -j 4 -r *.log)
    same_dir "$run" .log.zem .log "copy_link over $run (a copy, not uniq)"
  fi
  if [[ ${3:-} == in-place ]]; then
    (cd "$run" && "$zemra" *.log >/dev/null)
    same_dir "$run" .log .log.uniq "zemra (in place) over $run"
  fi
  inputs=("$dir"/in/*.log)
  note_facts "$shape" "$(cat -- "${inputs[@]}" | wc -c)" "$(cat -- "${inputs[@]}" | wc -l)" \
    "$(cat -- "$run"/*.uniq | wc -l)" $(($(cat -- "${inputs[@]}" | wc -L) + 1)) "${#inputs[@]}"
  discard_all
}

# note_facts SHAPE BYTES LINES KEPT LONGEST FILES
note_facts() { echo "$2 $3 $4 $5 $6" >"$facts/$1"; }
fact() { cut -d' ' -f"$2" "$facts/$1"; }

# timed ID [-o FILE] COMMAND ARGS...: one run, pinned to the column's cores, "seconds
# peak_rss_kib cpu_seconds" appended to results/ID.
timed() {
  local id=$1 pin=()
  shift
  [[ $column == all ]] || pin=(taskset -c "$column")
  "${pin[@]}" "$tools/measure" "$@" >>"$results/$id" || fail "$id failed on cores $column"
}

# run_rounds ROUNDS CASE...: ROUNDS interleaved rounds of every case in every column. Each
# round starts with another command, so none always runs first.
run_rounds() {
  local count=$1 round i k n
  shift
  local runs=()
  for column in $columns; do
    for k in "$@"; do runs+=("$column $k"); done
  done
  n=${#runs[@]}
  ((n > 0)) || return 0
  for ((round = 0; round < count; ++round)); do
    echo -n "round $((round + 1))/$count of $n runs ..." >&2
    for ((i = 0; i < n; ++i)); do
      read -r column k <<<"${runs[(i + round * 3) % n]}"
      results=$results_root/$column
      run_case "$k"
    done
    echo >&2
  done
}

input_of() {
  case $1 in
    s259) echo "$s259" ;;
    s64k) echo "$s64k" ;;
    s1m) echo "$s1m" ;;
    s4m) echo "$s4m" ;;
    s16m) echo "$s16m" ;;
    log) echo "$log" ;;
    seq) echo "$seq_file" ;;
    tiny) echo "$tiny" ;;
    line) echo "$line" ;;
    long) echo "$long" ;;
    clean) echo "$clean" ;;
  esac
}

# run_case SHAPE:NAME: readies the input, flushes, runs the command once, discards.
run_case() {
  local id=$1 shape=${1%%:*} name=${1#*:}
  case $shape in
    many | inplace) run_dir_case "$id" "$shape" "$name" ;;
    *) run_file_case "$id" "$(input_of "$shape")" "$name" ;;
  esac
  discard_all
}

run_file_case() {
  local id=$1 input=$2 name=$3
  # In place rewrites its input: it works on a fresh copy, but for the input with nothing
  # to change, which stays as it is.
  [[ $name != inplace || $id == clean:* ]] || cp -- "$input" "$work/copy.txt"
  sync
  case $name in
    k) timed "$id" "$zemra" -k "$input" ;;
    s8) timed "$id" "$zemra" -s8 "$input" ;;
    inplace)
      [[ $id == clean:* ]] || input=$work/copy.txt
      timed "$id" "$zemra" "$input"
      ;;
    cat) timed "$id" -o out cat "$input" ;;
    catnull) timed "$id" cat "$input" ;;
    uniq) timed "$id" -o out uniq "$input" ;;
    uniqout) timed "$id" uniq "$input" out ;;
    split) timed "$id" split -n l/8 "$input" part. ;;
  esac
}

run_dir_case() {
  local id=$1 shape=$2 name=$3 dir=$many
  if [[ $shape == inplace ]]; then
    dir=$inplace
    cp -a -- "$inplace/in" "$inplace/work"
  fi
  sync
  local run=$dir/in jobs
  jobs=$(jobs_of "$column")
  [[ $shape != inplace ]] || run=$dir/work
  cd "$run" || fail "cannot enter $run"
  # Replacing: the outputs of a run of zemra before are there, made untimed.
  if [[ $name == kr* || $name == clr* ]]; then
    "$zemra" -k *.log >/dev/null || fail "zemra -k over $run"
    sync
  fi
  case $name in
    k | kr) timed "$id" "$zemra" -k *.log ;;
    k1 | kr1) ZEMRA_JOBS=1 timed "$id" "$zemra" -k *.log ;;
    cl1) timed "$id" "$tools/copy_link" *.log ;;
    cln) timed "$id" "$tools/copy_link" -j "$jobs" *.log ;;
    clr1) timed "$id" "$tools/copy_link" -r *.log ;;
    clrn) timed "$id" "$tools/copy_link" -r -j "$jobs" *.log ;;
    inplace) timed "$id" "$zemra" *.log ;;
    xargs) timed "$id" xargs -0 -P 8 -n 2 -a "$dir/args" uniq ;;
    # The disk's own pace for durable files: each input copied and synced, 8 at a time.
    synced) timed "$id" sh -c 'for f in *.log; do echo "$f"; done |
      xargs -P 8 -I{} dd if={} of={}.copy bs=4M conv=fsync status=none' ;;
  esac
  cd "$work" || fail "cannot enter $work"
}

# The workers zemra takes in a column, as its default does (one a core up to 8) unless
# ZEMRA_JOBS says: the threads of the copy-and-link floor set against it.
jobs_of() {
  local n
  n=$(cores_of "$1")
  echo "${ZEMRA_JOBS:-$((n < 8 ? n : 8))}"
}

# median ID FIELD: the median of a field of results/ID (1 = seconds, 2 = peak RSS KiB,
# 3 = CPU seconds).
median() {
  sort -g -k"$2","$2" "$results/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# ratio_of FILE_A FILE_B FIELD: the median over the rounds of A's FIELD over B's in the
# same round.
ratio_of() {
  paste -d' ' "$1" "$2" | awk -v f="$3" '{ n = split($0, v, " "); print v[f] / v[f + n / 2] }' |
    sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f", m }'
}
# ratio A B: the median over the rounds of A's time over B's in the same round.
ratio() { ratio_of "$results/$1" "$results/$2" 1; }
mib_of() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
rss_mib() { awk -v k="$(median "$1" 2)" 'BEGIN { printf "%.1f", k / 1024 }'; }
# verdict VALUE TARGET: "met" when VALUE is at most TARGET.
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "missed") }'; }
ran() { [[ -s $results/$1 ]]; }

describe() {
  case $1 in
    s259) echo "a log file of 259 bytes" ;;
    s64k) echo "a log file of 64 KiB" ;;
    s1m) echo "a log file of 1 MiB" ;;
    s4m) echo "a log file of 4 MiB" ;;
    s16m) echo "a log file of 16 MiB" ;;
    log) echo "log lines, $repeat_percent% repeats" ;;
    seq) echo "short distinct lines (seq)" ;;
    tiny) echo "1-3 byte lines, $repeat_percent% repeats" ;;
    line) echo "one long line, nothing else" ;;
    long) echo "four long lines, the 2nd repeats the 1st" ;;
    clean) echo "log lines, no repeats (nothing to change)" ;;
    many) echo "$files files of $file_kib KiB, log lines" ;;
    inplace) echo "$inplace_files files of $inplace_mib MiB, log lines" ;;
  esac
}

label() {
  case $1 in
    many:k) echo '`zemra -k F1 ... Fn`, outputs new' ;;
    many:k1) echo '`ZEMRA_JOBS=1 zemra -k F1 ... Fn`, outputs new' ;;
    many:kr) echo '`zemra -k F1 ... Fn`, outputs of a run before replaced' ;;
    many:kr1) echo '`ZEMRA_JOBS=1 zemra -k F1 ... Fn`, outputs replaced' ;;
    many:cl1) echo 'copy and link (bench/copy_link.cc), 1 thread, outputs new' ;;
    many:cln) echo "copy and link, a thread per zemra worker, outputs new" ;;
    many:clr1) echo 'copy and link, 1 thread, outputs replaced (unlink, link)' ;;
    many:clrn) echo 'copy and link, a thread per zemra worker, outputs replaced' ;;
    *:k) [[ $1 == inplace:* ]] && echo '`zemra -k F1 ... Fn`' || echo '`zemra -k F`' ;;
    *:s8) echo '`zemra -s8 F`' ;;
    inplace:inplace) echo '`zemra F1 ... Fn` (in place)' ;;
    *:inplace) echo '`zemra F` (in place)' ;;
    *:cat) echo '`cat F > out`' ;;
    *:catnull) echo '`cat F > /dev/null`' ;;
    *:uniq) echo '`LC_ALL=C uniq F > out`' ;;
    *:uniqout) echo '`LC_ALL=C uniq F out`' ;;
    *:split) echo '`split -n l/8 F part.`' ;;
    *:xargs) echo '`xargs -P 8 -n 2 uniq` (F F.uniq per file)' ;;
    *:synced) echo '`xargs -P 8 dd conv=fsync` (a synced copy per file)' ;;
  esac
}

# How many CPUs a column runs on: "all" or a taskset list such as 0-1 or 0,2.
cores_of() {
  if [[ $1 == all ]]; then
    nproc
  else
    tr ',' '\n' <<<"$1" | awk -F- '{ n += NF == 2 ? $2 - $1 + 1 : 1 } END { print n }'
  fi
}
column_title() {
  local n
  n=$(cores_of "$1")
  if [[ $1 == all ]]; then echo "all $n cores"; else echo "$n core$( ((n == 1)) || echo s) (taskset -c $1)"; fi
}
# The table header for one cell per column: "| FIRST | col1 | col2 ... |" and its rule.
column_header() {
  local first=$1 per=$2 rule="|---|" column
  [[ $first != *"|"* ]] || rule="|---|---|"
  printf '| %s |' "$first"
  for column in $columns; do
    printf ' %s%s |' "$(column_title "$column")" "${per:+: $per}"
    rule+="---|"
  done
  printf '\n%s\n' "$rule"
}

report_inputs() {
  local shape bytes lines kept
  echo "| input | size | lines | repeat the line before | longest line |"
  echo "|---|---|---|---|---|"
  for shape in $shapes; do
    read -r bytes lines kept _ _ <"$facts/$shape"
    printf '| %s | %s | %s | %s%% | %s bytes |\n' "$(describe "$shape")" "$(size_of "$bytes")$(
      [[ $(fact "$shape" 5) == 1 ]] || echo " in $(fact "$shape" 5) files")" "$lines" \
      "$(awk -v d=$((lines - kept)) -v n="$lines" 'BEGIN { printf "%.1f", n ? 100 * d / n : 0 }')" \
      "$(fact "$shape" 4)"
  done
}
size_of() { (($1 < 1048576)) && echo "$1 bytes" || echo "$(mib_of "$1") MiB"; }

# The median time of ID in seconds, with 4 significant digits for the small files.
seconds_of() { awk -v s="$(median "$1" 1)" 'BEGIN { printf(s < 0.1 ? "%.4f" : "%.3f", s) }'; }

cpu_of() { awk -v s="$(median "$1" 3)" 'BEGIN { printf(s < 0.1 ? "%.4f" : "%.3f", s) }'; }

report_times() {
  local id shape previous='' column
  column_header "input | command" "median s, CPU s, peak RSS MiB"
  for id in "${cases[@]}"; do
    shape=${id%%:*}
    printf '| %s | %s |' "$([[ $shape == "$previous" ]] || describe "$shape")" "$(label "$id")"
    for column in $columns; do
      results=$results_root/$column
      if ran "$id"; then
        printf ' %s, %s, %s |' "$(seconds_of "$id")" "$(cpu_of "$id")" "$(rss_mib "$id")"
      else
        printf ' |'
      fi
    done
    echo
    previous=$shape
  done
}

# A cell: VALUE, and against TARGET (when there is one) whether it is met.
cell() {
  if [[ -n $2 ]]; then printf ' %s (at most %s: %s) |' "$1" "$2" "$(verdict "$1" "$2")"; else printf ' %s |' "$1"; fi
}
# The target of a column among "MANY ONE TWO" (a dash for none): by its number of cores,
# MANY for more than two.
target_of() {
  local n targets=("${@:2}")
  n=$(cores_of "$1")
  local t
  if ((n == 1)); then t=${targets[1]:-}; elif ((n == 2)); then t=${targets[2]:-}; else t=${targets[0]:-}; fi
  [[ $t == - ]] && t=
  echo "$t"
}

# cpu_row LABEL ID TARGET: in each column of more than one core, the median per-round
# ratio of ID's CPU time there to its CPU time in the first column of one core.
cpu_row() {
  local label=$1 id=$2 target=$3 column one='' any=
  for column in $columns; do
    if (($(cores_of "$column") == 1)) && [[ -s $results_root/$column/$id ]]; then
      one=$column
      break
    fi
  done
  [[ -n $one ]] || return 0
  local line="| $label |"
  for column in $columns; do
    if (($(cores_of "$column") > 1)) && [[ -s $results_root/$column/$id ]]; then
      line+=$(cell "$(ratio_of "$results_root/$column/$id" "$results_root/$one/$id" 3)" \
        "$(target_of "$column" "$target" - -)")
      any=1
    else
      line+=" |"
    fi
  done
  [[ -z $any ]] || echo "$line"
}

# ratio_row LABEL A B [TARGET_ALL [TARGET_ONE_CORE [TARGET_TWO_CORES]]]: the median
# per-round ratio of A to B in each column, against its target ("-" for none).
ratio_row() {
  local label=$1 a=$2 b=$3 column any=
  shift 3
  local line="| $label |"
  for column in $columns; do
    results=$results_root/$column
    if ran "$a" && ran "$b"; then
      line+=$(cell "$(ratio "$a" "$b")" "$(target_of "$column" "$@")")
      any=1
    else
      line+=" |"
    fi
  done
  [[ -z $any ]] || echo "$line"
}

# rss_row LABEL ID LONGEST_BYTES TARGET_MIB: peak RSS less the longest line, in MiB, in
# each column.
rss_row() {
  local label=$1 id=$2 longest=$3 target=$4 column any=
  local line="| $label |"
  for column in $columns; do
    results=$results_root/$column
    if ran "$id"; then
      line+=$(cell "$(awk -v k="$(median "$id" 2)" -v l="$longest" \
        'BEGIN { printf "%.1f", (k * 1024 - l) / 1048576 }')" "$target")
      any=1
    else
      line+=" |"
    fi
  done
  [[ -z $any ]] || echo "$line"
}

report_ratios() {
  local cores jobs
  cores=$(nproc)
  jobs=${ZEMRA_JOBS:-$((cores < 8 ? cores : 8))}
  column_header "ratio (median over the rounds)" ""
  ratio_row "259 bytes: \`zemra -k\` / \`uniq F out\`" s259:k s259:uniqout 1.0
  ratio_row "64 KiB: \`zemra -k\` / \`uniq F out\`" s64k:k s64k:uniqout 1.0
  ratio_row "1 MiB: \`zemra -k\` / \`uniq F out\`" s1m:k s1m:uniqout 1.0
  ratio_row "4 MiB: \`zemra -k\` / cat" s4m:k s4m:cat 1.1 1.3
  ratio_row "16 MiB: \`zemra -k\` / cat" s16m:k s16m:cat 1.0
  ratio_row "log lines: \`zemra -k\` / cat" log:k log:cat 1.0 1.25 1.0
  cpu_row "log lines: CPU time of \`zemra -k\`, this column / one core" log:k 1.5
  ratio_row "log lines: \`zemra -k\` / uniq" log:k log:uniq
  ratio_row "log lines: \`zemra -s8\` / cat" log:s8 log:cat 1.3
  ratio_row "log lines: \`zemra -s8\` / split" log:s8 log:split
  ratio_row "log lines: in place / \`-k\`" log:inplace log:k
  ran_any log:k && rss_row "log lines: peak RSS of \`zemra -k\`" log:k 0 8
  ratio_row "short distinct lines: \`zemra -k\` / cat" seq:k seq:cat 1.1 1.25
  ratio_row "short distinct lines: \`zemra -k\` / uniq" seq:k seq:uniq
  ratio_row "short distinct lines: \`zemra -s8\` / cat" seq:s8 seq:cat 1.6
  ratio_row "short distinct lines: \`zemra -s8\` / split" seq:s8 seq:split 1.0
  ratio_row "1-3 byte lines: \`zemra -k\` / cat" tiny:k tiny:cat 1.0 2.0 1.5
  ratio_row "1-3 byte lines: \`zemra -k\` / uniq" tiny:k tiny:uniq
  ratio_row "one long line: \`zemra -k\` / cat" line:k line:cat 1.3
  ratio_row "one long line: \`zemra -s8\` / cat" line:s8 line:cat
  ran_any line:k && rss_row "one long line: peak RSS of \`zemra -k\` less the line" line:k "$(fact line 4)" 24
  ran_any line:s8 && rss_row "one long line: peak RSS of \`zemra -s8\` less the line" line:s8 "$(fact line 4)" 24
  ratio_row "four long lines: \`zemra -k\` / cat" long:k long:cat
  ran_any long:k && rss_row "four long lines: peak RSS of \`zemra -k\` less the longest" long:k "$(fact long 4)" 24
  ran_any long:s8 && rss_row "four long lines: peak RSS of \`zemra -s8\` less the longest" long:s8 "$(fact long 4)" 24
  ratio_row "nothing to change: in place / \`cat F > /dev/null\`" clean:inplace clean:catnull 1.3 2.0
  ratio_row "$files files, outputs new: default / \`ZEMRA_JOBS=1\`" many:k many:k1 0.35
  ratio_row "$files files, outputs replaced: default / \`ZEMRA_JOBS=1\`" many:kr many:kr1 0.35
  ratio_row "$files files: \`zemra -k\` / xargs uniq" many:k many:xargs 0.5
  ratio_row "$files files, outputs new: \`ZEMRA_JOBS=1\` / copy and link, 1 thread" many:k1 many:cl1 1.3 1.3 1.3
  ratio_row "$files files, outputs new: default / copy and link, a thread a worker" many:k many:cln 2.0
  ratio_row "$files files, outputs replaced: \`ZEMRA_JOBS=1\` / copy and link, 1 thread" many:kr1 many:clr1
  ratio_row "$files files, outputs replaced: default / copy and link, a thread a worker" many:kr many:clrn 2.0
  ran_any many:k && rss_row "$files files: peak RSS of \`zemra -k\` (8 MiB a worker, $jobs workers)" many:k 0 $((8 * jobs))
  # In place is measured against copies made durable the same way, not against -k.
  ratio_row "$inplace_files files: in place / \`-k\`" inplace:inplace inplace:k
  ratio_row "$inplace_files files: in place / synced copies" inplace:inplace inplace:synced 1.15
  return 0
}
ran_any() { [[ " ${cases[*]} " == *" $1 "* ]]; }

report() {
  local fs
  fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
  echo
  echo "Machine: $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1))," \
    "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -sr), $fs;" \
    "load average $load_before before, $load_after after."
  echo "Tools: $("$zemra" -? | head -2 | tr -d "\r" | paste -sd " "); $(uniq --version | head -1)."
  echo "$rounds interleaved rounds ($small_rounds for the small files), warm page cache," \
    "outputs deleted and dirty pages flushed between runs (not timed)${ZEMRA_JOBS:+, ZEMRA_JOBS=$ZEMRA_JOBS}."
  echo
  report_inputs
  echo
  report_times
  echo
  report_ratios
}
