#!/usr/bin/env bash
# Holds the manual page to the program: makes zemra print each of its messages and exit
# statuses, then checks that every message matches a format in DIAGNOSTICS and every
# status is listed in EXIT STATUS, that the manual lists nothing zemra never prints, and
# that its footer gives the version of the help screen.
# Usage: check_messages.sh ZEMRA MANUAL
set -euo pipefail
zemra=$(realpath "$1")
manual=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/zemra-messages.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The tags of one section's .TP entries, as plain text.
section_tags() {
  awk -v section="$1" '
    /^\.SH / { name = $0; sub(/^\.SH "?/, "", name); sub(/"$/, "", name); inside = (name == section); next }
    inside && /^\.TP/ { tag = 1; next }
    inside && tag { line = $0; sub(/^\.B "?/, "", line); sub(/"$/, "", line); print line; tag = 0 }
  ' "$manual" | sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g'
}

messages=()
statuses=()
# Runs zemra with the arguments given and keeps its message lines and exit status;
# `help_follows` leaves out the help screen that comes after an unknown switch.
run() {
  local help_follows=$1
  shift
  local status=0
  "$zemra" "$@" >out 2>err </dev/null || status=$?
  if [[ $help_follows == yes ]]; then
    head -n 1 out >kept
  else
    cat out >kept
  fi
  cat err >>kept
  while IFS= read -r line; do messages+=("$line"); done <kept
  statuses+=("$status")
}

run yes -x
run no missing.txt
printf 'a\na\n' >made.txt
mkdir made.txt.zem
run no -k made.txt
seq 4 >parts.txt
mkdir parts.txt.1
run no -s4 parts.txt
# A pipe cannot be read twice, which the split mode needs.
status=0
printf 'a\na\n' | "$zemra" -s2 /dev/stdin >out 2>err || status=$?
while IFS= read -r line; do messages+=("$line"); done < <(cat out err)
statuses+=("$status")
# A file-size limit of one block makes the result's writes fail.
seq 100000 >big.txt
status=0
(ulimit -f 1 && exec "$zemra" -k big.txt) >out 2>err </dev/null || status=$?
while IFS= read -r line; do messages+=("$line"); done < <(cat out err)
statuses+=("$status")

# Turns a format into an anchored extended regular expression.
format_regex() {
  local escaped
  escaped=$(printf '%s' "$1" | sed -e 's/[][\.*^$+?(){}|/]/\\&/g')
  escaped=${escaped//%s/.+}
  escaped=${escaped//%d/-?[0-9]+}
  printf '^%s$' "$escaped"
}

mapfile -t formats < <(section_tags DIAGNOSTICS)
mapfile -t listed < <(section_tags "EXIT STATUS")
[[ ${#formats[@]} -gt 0 ]] || { echo "no DIAGNOSTICS entries found in $manual"; exit 1; }
[[ ${#listed[@]} -gt 0 ]] || { echo "no EXIT STATUS entries found in $manual"; exit 1; }

failed=0
declare -A used
for message in "${messages[@]}"; do
  found=no
  for format in "${formats[@]}"; do
    if printf '%s\n' "$message" | grep -Eq "$(format_regex "$format")"; then
      found=yes
      used[$format]=1
    fi
  done
  if [[ $found == no ]]; then
    echo "zemra printed a message the manual does not give: $message"
    failed=1
  fi
done
for format in "${formats[@]}"; do
  if [[ -z ${used[$format]:-} ]]; then
    echo "the manual gives a message zemra did not print: $format"
    failed=1
  fi
done
for status in "${statuses[@]}"; do
  # Not a pipe into grep -q: under pipefail, printf meeting the pipe grep closed early
  # would make a match look like none.
  if ! grep -qx "$status" <<<"$(printf '%s\n' "${listed[@]}")"; then
    echo "zemra exited with $status, which EXIT STATUS does not list"
    failed=1
  fi
done
for status in "${listed[@]}"; do
  if ! grep -qx "$status" <<<"$(printf '%s\n' "${statuses[@]}")"; then
    echo "EXIT STATUS lists $status, which no run produced"
    failed=1
  fi
done
# The version in the manual's footer is the one the help screen gives.
help_version=$("$zemra" -? | sed -n '2s/^version \([^ ]*\) .*/\1/p')
manual_version=$(sed -n 's/^\.TH .*"zemra \([^"]*\)".*/\1/p' "$manual")
if [[ -z $help_version || $help_version != "$manual_version" ]]; then
  echo "the manual's footer gives version '$manual_version', the help screen '$help_version'"
  failed=1
fi
if [[ $failed -ne 0 ]]; then
  printf 'messages printed:\n'
  printf '  %s\n' "${messages[@]}"
  exit 1
fi
echo "${#messages[@]} messages match the ${#formats[@]} formats of the manual;" \
  "statuses ${statuses[*]} are all listed"
