#!/usr/bin/env bash
# Installs zemra from a build directory the way a user would and runs the installed
# program on the shipped sample. Everything is written below a temporary directory.
# Usage: check_install.sh prefix|deb|zip BUILD_DIR SOURCE_DIR [EMULATOR...]
#   prefix  cmake --install into a fresh prefix
#   deb     cpack a .deb, unpack it with dpkg-deb -x into a temporary root
#   zip     cpack the Windows .zip and unpack it; EMULATOR runs the .exe (e.g. Wine)
# Exits 77 (skipped) when a tool the mode needs is missing.
set -euo pipefail
mode=$1
build=$(realpath "$2")
source=$(realpath "$3")
shift 3
emulator=("$@")

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zemra-install.XXXXXX")
# The manual page that the prefix mode moves aside, put back if the check stops first.
manual_built=$build/doc/zemra.1.gz
cleanup() {
  if [[ -f $work/zemra.1.gz.built && ! -f $manual_built ]]; then
    mv "$work/zemra.1.gz.built" "$manual_built"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
sample=$source/examples/sample.log
manual=$source/doc/zemra.1
license=$source/LICENSE

# Runs an installed zemra on copies of the sample in the three modes and checks the
# results against uniq(1), which drops the same lines, and the summary lines.
check_program() {
  local program=$1 line_ends=$2
  local run=$work/run
  mkdir -p "$run"
  cp "$sample" "$run/in_place.log"
  cp "$sample" "$run/kept.log"
  cp "$sample" "$run/split.log"
  LC_ALL=C uniq "$sample" >"$run/expected"
  local lines kept duplicates
  lines=$(wc -l <"$sample")
  kept=$(wc -l <"$run/expected")
  duplicates=$((lines - kept))
  [[ $duplicates -gt 0 ]] || fail "the sample has no duplicate lines to drop"

  # Windows writes CR LF line ends; compare the lines without them.
  plain() {
    if [[ $line_ends == crlf ]]; then tr -d '\r' <"$1"; else cat "$1"; fi
  }

  (cd "$run" && "${emulator[@]}" "$program" in_place.log >summary.in_place) ||
    fail "zemra in_place.log exited with $?"
  (cd "$run" && "${emulator[@]}" "$program" -k kept.log >summary.kept) ||
    fail "zemra -k kept.log exited with $?"
  (cd "$run" && "${emulator[@]}" "$program" /s3 split.log >summary.split) ||
    fail "zemra /s3 split.log exited with $?"

  plain "$run/in_place.log" | cmp -s - "$run/expected" || fail "in-place result differs from uniq"
  cmp -s "$run/kept.log" "$sample" || fail "-k changed its input"
  plain "$run/kept.log.zem" | cmp -s - "$run/expected" || fail "-k result differs from uniq"
  cmp -s "$run/split.log" "$sample" || fail "/s3 changed its input"
  [[ -e $run/split.log.2 && ! -e $run/split.log.3 ]] || fail "/s3 did not write exactly 3 parts"
  cat "$run/split.log.0" "$run/split.log.1" "$run/split.log.2" >"$run/split.joined"
  plain "$run/split.joined" | cmp -s - "$run/expected" || fail "the parts together differ from uniq"

  local summary="Uniqe'd 1 files, found $duplicates duplicates."
  for name in in_place kept; do
    [[ $(plain "$run/summary.$name") == "$summary" ]] ||
      fail "summary of $name run: '$(cat "$run/summary.$name")', expected '$summary'"
  done
  [[ $(plain "$run/summary.split") == "$summary"$'\n'"Splitted them into 3 files." ]] ||
    fail "summary of split run: '$(cat "$run/summary.split")'"
  echo "installed zemra: $lines lines, $duplicates duplicates dropped, in place, -k and /s3 as uniq"
}

# The installed manual page: the shipped source, gzip-compressed or not, readable by man.
check_manual_page() {
  local dir=$1 page
  if [[ -f $dir/zemra.1.gz ]]; then
    page=$dir/zemra.1.gz
    gzip -dc "$page" | cmp -s - "$manual" || fail "$page is not doc/zemra.1"
  elif [[ -f $dir/zemra.1 ]]; then
    page=$dir/zemra.1
    cmp -s "$page" "$manual" || fail "$page is not doc/zemra.1"
  else
    fail "no manual page zemra.1 or zemra.1.gz in $dir"
  fi
  if command -v man >/dev/null 2>&1; then
    local text
    text=$(MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $page failed"
    grep -q "remove consecutive duplicate lines" <<<"$text" || fail "man -l $page shows no NAME line"
  fi
  echo "manual page installed as ${page#"$work"/}"
}

case $mode in
  prefix)
    need cmake uniq
    # The README's first command builds the zemra target alone; what that leaves must
    # install, the compressed manual page included. The page is made anew by that build.
    if [[ -f $manual_built ]]; then
      mv "$manual_built" "$work/zemra.1.gz.built"
      cmake --build "$build" --target zemra >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "cmake --build --target zemra failed"; }
      [[ -f $manual_built ]] || fail "building the zemra target does not make doc/zemra.1.gz"
    fi
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install failed"; }
    [[ -x $work/prefix/bin/zemra ]] || fail "bin/zemra is not installed"
    check_manual_page "$work/prefix/share/man/man1"
    check_program "$work/prefix/bin/zemra" lf
    cmp -s "$work/prefix/share/doc/zemra/copyright" "$license" ||
      fail "share/doc/zemra/copyright is not LICENSE"
    # Nothing else is installed.
    files=$(cd "$work/prefix" && find . -type f | sort | tr '\n' ' ')
    [[ $files == "./bin/zemra ./share/doc/zemra/copyright ./share/man/man1/zemra.1"* &&
      $(wc -w <<<"$files") -eq 3 ]] || fail "unexpected files installed: $files"
    ;;
  deb)
    need cpack dpkg-deb uniq
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" ||
      { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
    debs=("$work"/package/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
    deb=${debs[0]}
    echo "package $(basename "$deb")"
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == zemra ]] || fail "Package is '$(field Package)'"
    [[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
    [[ -n $(field Maintainer) ]] || fail "no Maintainer"
    # A program linked whole (no program interpreter) needs no library; one that loads
    # the C library names it.
    headers=$(LC_ALL=C readelf -l "$build/zemra") || fail "readelf cannot read zemra"
    if [[ $headers == *"program interpreter"* ]]; then
      [[ $(field Depends) == *libc6* ]] || fail "Depends does not name libc6: '$(field Depends)'"
    else
      [[ -z $(field Depends) ]] || fail "a static zemra depends on '$(field Depends)'"
    fi
    [[ $(field Description) == "remove consecutive duplicate lines from text files"* ]] ||
      fail "Description is '$(field Description)'"
    if command -v dpkg >/dev/null 2>&1; then
      [[ $(field Architecture) == $(dpkg --print-architecture) ]] ||
        fail "Architecture is '$(field Architecture)'"
    fi
    # Files belong to root in the package, whoever built it.
    owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
    [[ $owners == root/root ]] || fail "files in the package are owned by: $owners"
    dpkg-deb -x "$deb" "$work/root"
    [[ -x $work/root/usr/bin/zemra ]] || fail "usr/bin/zemra is not in the package"
    check_manual_page "$work/root/usr/share/man/man1"
    copyright=$work/root/usr/share/doc/zemra/copyright
    cmp -s "$copyright" "$license" || fail "usr/share/doc/zemra/copyright is not LICENSE"
    [[ $(dpkg-deb -c "$deb" | awk '$6 == "./usr/share/doc/zemra/copyright" {print $1}') == -rw-r--r-- ]] ||
      fail "the copyright file is not an ordinary file readable by all"
    check_program "$work/root/usr/bin/zemra" lf
    ;;
  zip)
    need cpack uniq
    cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/package" >"$work/cpack.log" ||
      { cat "$work/cpack.log"; fail "cpack -G ZIP failed"; }
    zips=("$work"/package/*.zip)
    [[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || fail "cpack made no single .zip: ${zips[*]}"
    echo "package $(basename "${zips[0]}")"
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && cmake -E tar xf "${zips[0]}")
    exe=$(find "$work/unpacked" -name zemra.exe)
    [[ -n $exe ]] || fail "zemra.exe is not in the zip"
    top=$(dirname "$exe")
    cmp -s "$top/LICENSE.txt" "$license" || fail "LICENSE.txt beside zemra.exe is not LICENSE"
    if [[ -f $top/zemra.txt ]]; then
      grep -q "remove consecutive duplicate lines" "$top/zemra.txt" || fail "zemra.txt has no NAME line"
      grep -q $'\r$' "$top/zemra.txt" || fail "zemra.txt lacks Windows line ends"
    else
      cmp -s "$top/zemra.1" "$manual" || fail "neither zemra.txt nor zemra.1 beside zemra.exe"
    fi
    if [[ ${#emulator[@]} -gt 0 ]] || [[ $(uname -s) == MINGW* || $(uname -s) == MSYS* ]]; then
      check_program "$exe" crlf
    else
      echo "no emulator given: zemra.exe is not run"
    fi
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
