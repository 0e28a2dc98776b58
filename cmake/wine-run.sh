#!/bin/sh
# Runs a Windows program under Wine:  wine-run.sh [--prefix=DIR] PROGRAM.exe [ARGS...]
# The 32-bit prefix is DIR, else $WINEPREFIX, else wine-prefix at the top of the build
# directory that holds the current directory (ctest runs tests inside the build). It is
# made on first use. Wine's own chatter is silenced so that the program's output is all
# there is, and the program's exit status is passed on.
set -eu

case "${1:-}" in
    --prefix=*)
        WINEPREFIX=${1#--prefix=}
        shift
        ;;
esac
if [ -z "${WINEPREFIX:-}" ]; then
    dir=$(pwd)
    while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do
        dir=$(dirname "$dir")
    done
    [ -f "$dir/CMakeCache.txt" ] || dir=$(pwd)
    WINEPREFIX=$dir/wine-prefix
fi
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installers: a console program needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

# The prefix is ready once the marker is there; wineboot may be run by several tests at
# once, so the first one makes it under a lock while the others wait.
ready=$WINEPREFIX/.zemra-prefix-ready
if [ ! -f "$ready" ]; then
    mkdir -p "$WINEPREFIX"
    (
        if command -v flock >/dev/null 2>&1; then flock 9; fi
        if [ ! -f "$ready" ]; then
            wineboot --init >/dev/null 2>&1 || { echo "wine-run.sh: wineboot failed" >&2; exit 1; }
            touch "$ready"
        fi
    ) 9>"$WINEPREFIX/.zemra-prefix-lock"
fi

exec wine "$@"
