# The pieces of bench/run.sh: inputs, checks, timed runs and the report. Sourced by it,
# after it has set the sizes, the paths of the inputs and $work, $tools, $gen, $zemra.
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

# timed ID [-o FILE] COMMAND ARGS...: one run, "seconds peak_rss_kib" appended to
# results/ID.
timed() {
  local id=$1
  shift
  "$tools/measure" "$@" >>"$results/$id" || fail "$id failed"
}

input_of() {
  case $1 in
    log) echo "$log" ;;
    seq) echo "$seq_file" ;;
    tiny) echo "$tiny" ;;
    line) echo "$line" ;;
    long) echo "$long" ;;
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
  # In place rewrites its input: it works on a fresh copy.
  [[ $name != inplace ]] || cp -- "$input" "$work/copy.txt"
  sync
  case $name in
    k) timed "$id" "$zemra" -k "$input" ;;
    s8) timed "$id" "$zemra" -s8 "$input" ;;
    inplace) timed "$id" "$zemra" "$work/copy.txt" ;;
    cat) timed "$id" -o out cat "$input" ;;
    uniq) timed "$id" -o out uniq "$input" ;;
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
  local run=$dir/in
  [[ $shape != inplace ]] || run=$dir/work
  cd "$run" || fail "cannot enter $run"
  case $name in
    k) timed "$id" "$zemra" -k *.log ;;
    inplace) timed "$id" "$zemra" *.log ;;
    xargs) timed "$id" xargs -0 -P 8 -n 2 -a "$dir/args" uniq ;;
    # The disk's own pace for durable files: each input copied and synced, 8 at a time.
    synced) timed "$id" sh -c 'for f in *.log; do echo "$f"; done |
      xargs -P 8 -I{} dd if={} of={}.copy bs=4M conv=fsync status=none' ;;
  esac
  cd "$work" || fail "cannot enter $work"
}

# median ID COLUMN: the median of a column of results/ID (1 = seconds, 2 = peak RSS KiB).
median() {
  sort -g -k"$2","$2" "$results/$1" | awk -v c="$2" '{ v[NR] = $c }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# ratio A B: the median over the rounds of A's time over B's in the same round.
ratio() {
  paste -d' ' "$results/$1" "$results/$2" | awk '{ print $1 / $3 }' | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f", m }'
}
mib_of() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
rss_mib() { awk -v k="$(median "$1" 2)" 'BEGIN { printf "%.1f", k / 1024 }'; }
# verdict VALUE TARGET: "met" when VALUE is at most TARGET.
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "missed") }'; }
ran() { [[ -s $results/$1 ]]; }

describe() {
  case $1 in
    log) echo "log lines, $repeat_percent% repeats" ;;
    seq) echo "short distinct lines (seq)" ;;
    tiny) echo "1-3 byte lines, $repeat_percent% repeats" ;;
    line) echo "one long line, nothing else" ;;
    long) echo "four long lines, the 2nd repeats the 1st" ;;
    many) echo "$files files of $file_kib KiB, log lines" ;;
    inplace) echo "$inplace_files files of $inplace_mib MiB, log lines" ;;
  esac
}

label() {
  case $1 in
    *:k) [[ $1 == many:* || $1 == inplace:* ]] && echo '`zemra -k F1 ... Fn`' || echo '`zemra -k F`' ;;
    *:s8) echo '`zemra -s8 F`' ;;
    inplace:inplace) echo '`zemra F1 ... Fn` (in place)' ;;
    *:inplace) echo '`zemra F` (in place)' ;;
    *:cat) echo '`cat F > out`' ;;
    *:uniq) echo '`LC_ALL=C uniq F > out`' ;;
    *:split) echo '`split -n l/8 F part.`' ;;
    *:xargs) echo '`xargs -P 8 -n 2 uniq` (F F.uniq per file)' ;;
    *:synced) echo '`xargs -P 8 dd conv=fsync` (a synced copy per file)' ;;
  esac
}

report_inputs() {
  local shape bytes lines kept
  echo "| input | size | lines | repeat the line before | longest line |"
  echo "|---|---|---|---|---|"
  for shape in $shapes; do
    read -r bytes lines kept _ _ <"$facts/$shape"
    printf '| %s | %s MiB%s | %s | %s%% | %s bytes |\n' "$(describe "$shape")" "$(mib_of "$bytes")" \
      "$([[ $(fact "$shape" 5) == 1 ]] || echo " in $(fact "$shape" 5) files")" "$lines" \
      "$(awk -v d=$((lines - kept)) -v n="$lines" 'BEGIN { printf "%.1f", 100 * d / n }')" \
      "$(fact "$shape" 4)"
  done
}

report_times() {
  local id shape previous=
  echo "| input | command | median s | min-max s | peak RSS MiB |"
  echo "|---|---|---|---|---|"
  for id in "${cases[@]}"; do
    shape=${id%%:*}
    printf '| %s | %s | %.3f | %s | %s |\n' "$([[ $shape == "$previous" ]] || describe "$shape")" \
      "$(label "$id")" "$(median "$id" 1)" \
      "$(sort -g "$results/$id" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f-%.3f", lo, hi }')" \
      "$(rss_mib "$id")"
    previous=$shape
  done
}

# ratio_row LABEL A B [TARGET]: the median per-round ratio of A to B, against TARGET.
ratio_row() {
  ran "$2" && ran "$3" || return 0
  local value
  value=$(ratio "$2" "$3")
  if [[ -n ${4:-} ]]; then
    printf '| %s | %s | at most %s | %s |\n' "$1" "$value" "$4" "$(verdict "$value" "$4")"
  else
    printf '| %s | %s | | |\n' "$1" "$value"
  fi
}

# rss_row LABEL ID LONGEST_BYTES TARGET_MIB: peak RSS less the longest line, in MiB.
rss_row() {
  ran "$2" || return 0
  local value
  value=$(awk -v k="$(median "$2" 2)" -v l="$3" 'BEGIN { printf "%.1f", (k * 1024 - l) / 1048576 }')
  printf '| %s | %s MiB | at most %s MiB | %s |\n' "$1" "$value" "$4" "$(verdict "$value" "$4")"
}

report_ratios() {
  local cores jobs
  cores=$(nproc)
  jobs=${ZEMRA_JOBS:-$((cores < 8 ? cores : 8))}
  echo "| ratio (median over the rounds) | value | target | |"
  echo "|---|---|---|---|"
  ratio_row "log lines: \`zemra -k\` / cat" log:k log:cat 1.0
  ratio_row "log lines: \`zemra -k\` / uniq" log:k log:uniq
  ratio_row "log lines: \`zemra -s8\` / cat" log:s8 log:cat 1.3
  ratio_row "log lines: \`zemra -s8\` / split" log:s8 log:split
  ratio_row "log lines: in place / \`-k\`" log:inplace log:k
  ran log:k && rss_row "log lines: peak RSS of \`zemra -k\`" log:k 0 8
  ratio_row "short distinct lines: \`zemra -k\` / cat" seq:k seq:cat 1.3
  ratio_row "short distinct lines: \`zemra -k\` / uniq" seq:k seq:uniq
  ratio_row "short distinct lines: \`zemra -s8\` / cat" seq:s8 seq:cat 1.6
  ratio_row "short distinct lines: \`zemra -s8\` / split" seq:s8 seq:split 1.0
  ratio_row "1-3 byte lines: \`zemra -k\` / cat" tiny:k tiny:cat 4
  ratio_row "1-3 byte lines: \`zemra -k\` / uniq" tiny:k tiny:uniq
  ratio_row "one long line: \`zemra -k\` / cat" line:k line:cat 1.3
  ratio_row "one long line: \`zemra -s8\` / cat" line:s8 line:cat
  ran line:k && rss_row "one long line: peak RSS of \`zemra -k\` less the line" line:k "$(fact line 4)" 24
  ran line:s8 && rss_row "one long line: peak RSS of \`zemra -s8\` less the line" line:s8 "$(fact line 4)" 24
  ratio_row "four long lines: \`zemra -k\` / cat" long:k long:cat
  ran long:k && rss_row "four long lines: peak RSS of \`zemra -k\` less the longest" long:k "$(fact long 4)" 24
  ran long:s8 && rss_row "four long lines: peak RSS of \`zemra -s8\` less the longest" long:s8 "$(fact long 4)" 24
  ratio_row "$files files: \`zemra -k\` / xargs uniq" many:k many:xargs 0.5
  ran many:k && rss_row "$files files: peak RSS of \`zemra -k\` (8 MiB a worker, $jobs workers)" many:k 0 $((8 * jobs))
  ratio_row "$inplace_files files: in place / \`-k\`" inplace:inplace inplace:k 1.5
  ratio_row "$inplace_files files: in place / synced copies" inplace:inplace inplace:synced
}

report() {
  local fs
  fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
  echo
  echo "Machine: $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1))," \
    "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -sr), $fs;" \
    "load average $load_before before, $load_after after."
  echo "Tools: $("$zemra" -? | head -2 | tr -d "\r" | paste -sd " "); $(uniq --version | head -1)."
  echo "$rounds interleaved rounds, warm page cache, outputs deleted and dirty pages flushed" \
    "between runs (not timed)."
  echo
  report_inputs
  echo
  report_times
  echo
  report_ratios
}
