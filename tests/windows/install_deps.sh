#!/bin/sh
# Installs the i686 MinGW-w64 cross toolchain and 32-bit Wine, skipping what is already present.
set -eu

need_sudo=""
if [ "$(id -u)" -ne 0 ]; then
    need_sudo="sudo"
fi

missing=""
for pkg in g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev \
    binutils-mingw-w64-i686 cmake file; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
wine_missing=""
dpkg -s wine >/dev/null 2>&1 || wine_missing="$wine_missing wine"
dpkg -s wine32:i386 >/dev/null 2>&1 || wine_missing="$wine_missing wine32:i386"
if [ -n "$wine_missing" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $need_sudo dpkg --add-architecture i386
fi

if [ -n "$missing$wine_missing" ]; then
    $need_sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $need_sudo apt-get install -y --no-install-recommends \
        $missing $wine_missing
fi

# GoogleTest is built from source for the target.
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    DEBIAN_FRONTEND=noninteractive $need_sudo apt-get install -y --no-install-recommends googletest
fi
