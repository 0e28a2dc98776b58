#!/usr/bin/env bash
# Checks the lock contracts of the Windows files with clang, cross-builds zemra.exe
# (32-bit x86 Windows console) and runs its tests under Wine: the unit tests through
# ctest, a smoke check of the .exe, and the end-to-end tests when the native build has
# them. Needs what tests/windows/install_deps.sh installs, and clang++ for the check.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build/windows-x86
exe=$build/zemra.exe
jobs=${ZEMRA_JOBS_PER_GROUP:-$(nproc 2>/dev/null || echo 2)}

export WINEPREFIX=$build/wine-prefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the Unix arguments into the UTF-16 command line by the locale's character set.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

echo "== windows-x86: lock contracts =="
if command -v clang++ >/dev/null; then
  bash tests/windows/check_locks.sh
elif [ "${ZEMRA_REQUIRE_ALL:-0}" = 1 ]; then
  echo "clang++ is not installed: bash tests/install_deps.sh" >&2
  exit 1
else
  echo "not checked: clang++ is not installed (bash tests/install_deps.sh)"
fi

echo "== windows-x86: build =="
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j "$jobs"

# The prefix is made on first use; after that one persistent server serves every start,
# which saves a second or more on each. The first program under a new server starts
# Wine's background services, which keep its standard streams open: that start is made
# here with them pointing nowhere, or ctest would wait on the services forever.
"$root/cmake/wine-run.sh" "$exe" -? </dev/null >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine "$exe" -? </dev/null >/dev/null 2>&1 || true

echo "== windows-x86: unit tests under Wine =="
ctest --preset windows-x86 -j "$jobs"

echo "== windows-x86: smoke check =="
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

description=$(file -b "$exe")
case "$description" in
  *PE32\ executable*console*Intel\ 80386*) ;;
  *) fail "zemra.exe is not a 32-bit x86 console program: $description" ;;
esac
if command -v i686-w64-mingw32-objdump >/dev/null; then
  # Statically linked: no runtime DLL of the compiler has to stand beside the .exe.
  if i686-w64-mingw32-objdump -p "$exe" | grep -i 'DLL Name' | grep -Eiq 'libgcc|libstdc|winpthread'; then
    fail "zemra.exe needs a MinGW runtime DLL"
  fi
  # Large-address-aware: on 64-bit Windows the 32-bit process gets 4 GB of address space.
  headers=$(i686-w64-mingw32-objdump -p "$exe")
  grep -iq 'large address aware' <<<"$headers" || fail "zemra.exe is not large-address-aware"
fi
# The application manifest is embedded: long paths, run as the invoker.
for setting in '<ws2:longPathAware>true</ws2:longPathAware>' 'level="asInvoker"'; do
  grep -aqF "$setting" "$exe" || fail "zemra.exe's manifest lacks $setting"
done

scratch=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
# An LF file comes out with CR LF line ends, in place, also under a name outside the ANSI
# code page.
for name in lf.txt "файл 日本.log"; do
  printf 'one\ntwo\ntwo\nthree\n' >"$scratch/$name"
  status=0
  (cd "$scratch" && wine "$exe" "$name" >"$scratch/out" 2>"$scratch/err") || status=$?
  [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$scratch/err")"
  if [ "$(od -An -c "$scratch/$name" | tr -s ' ')" != "$(printf 'one\r\ntwo\r\nthree\r\n' | od -An -c | tr -s ' ')" ]; then
    fail "$name: not deduplicated with CR LF ends: $(od -c "$scratch/$name")"
  fi
  [ ! -e "$scratch/$name.zem" ] || fail "$name: the result stayed as $name.zem"
done
# The shipped sample with -k: the input stays, the result has CR LF ends only.
cp "$root/examples/sample.log" "$scratch/sample.log"
(cd "$scratch" && wine "$exe" -k sample.log >/dev/null) || fail "sample.log: status $?"
cmp -s "$root/examples/sample.log" "$scratch/sample.log" || fail "sample.log changed with -k"
if [ ! -s "$scratch/sample.log.zem" ] || LC_ALL=C grep -qv $'\r$' "$scratch/sample.log.zem"; then
  fail "sample.log.zem has a line without CR LF"
fi
# Redirected, a message gives a name in the ANSI code page, with '?' for each character
# outside it, and ends with CR LF.
(cd "$scratch" && wine "$exe" "нет 日本.txt" >/dev/null 2>"$scratch/err") || true
[ "$(od -An -c "$scratch/err" | tr -s ' ')" = "$(printf 'Failed to open file ??? ??.txt\r\n' | od -An -c | tr -s ' ')" ] ||
  fail "name in message: $(od -c "$scratch/err")"
# An unknown switch ends with status -1, which a POSIX shell sees as 255.
status=0
(cd "$scratch" && wine "$exe" sample.log -x >"$scratch/out") || status=$?
[ "$status" -eq 255 ] || fail "unknown switch: status $status, not 255"
head -n 1 "$scratch/out" | grep -q '^Unknown switch: -x' || fail "unknown switch: no message"
[ "$failures" -eq 0 ] || exit 1
echo "smoke check passed"

e2e=$root/build/release/tests/zemra_e2e_tests
if [ -x "$e2e" ]; then
  echo "== windows-x86: end-to-end tests against zemra.exe =="
  # Every start under Wine takes a while: bounds on waits grow tenfold, as for the unit
  # tests. The cases run in shards side by side, one per job; each shard's log is printed.
  export ZEMRA_COMMAND="wine $exe" ZEMRA_LINE_ENDS=crlf ZEMRA_WINDOWS_TOOLS="$build/tests/windows"
  export ZEMRA_TEST_TIME_SCALE=10
  pids=()
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i timeout 1200 "$e2e" >"$scratch/e2e-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "-- shard $i of $jobs: status $status"
    cat "$scratch/e2e-$i.log"
    [ "$status" -eq 0 ] || failures=$((failures + 1))
  done
  [ "$failures" -eq 0 ] || { echo "FAIL: $failures end-to-end shards failed" >&2; exit 1; }
else
  echo "(no $e2e: end-to-end tests skipped; build the release preset first)"
fi
