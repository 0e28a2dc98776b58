#!/usr/bin/env bash
# Checks the lock contracts (-Wthread-safety) of the Windows platform files, which the
# MinGW g++ build compiles without the check: clang, aimed at MinGW, reads them with the
# MinGW headers and compiles nothing. The other product files are checked by the fuzz
# group's clang build. Needs clang++ and what tests/windows/install_deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/../.."
gxx=i686-w64-mingw32-g++-posix
# The headers the MinGW g++ reads, in its order.
includes=()
while read -r dir; do
  includes+=(-isystem "$dir")
done < <("$gxx" -x c++ -E -v /dev/null 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list./p' | sed -n 's/^ //p')
# As CMakeLists.txt builds the platform library for Windows.
defines=(-D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE)
status=0
for source in platform/windows_*.cc; do
  [[ $source != *_test.cc ]] || continue
  clang++ --target=i686-w64-mingw32 -std=c++20 -fsyntax-only -nostdinc++ "${includes[@]}" \
    "${defines[@]}" -I. -Wthread-safety -Werror=thread-safety "$source" || status=1
done
exit "$status"
