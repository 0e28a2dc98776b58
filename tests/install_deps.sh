#!/bin/sh
# Installs everything the build and the tests need on a Debian 12 machine, skipping what is
# already present: the compilers, GoogleTest, valgrind, clang with libFuzzer, clang-format
# for the format check, the manual's tools, acl (setfacl for the permission tests),
# strace (the count of threads a run starts) and GNU parallel (the recipe for many
# machines), then (tests/windows/install_deps.sh) the MinGW-w64 cross compiler with 32-bit
# Wine for the Windows build.
set -eu

need_sudo=""
if [ "$(id -u)" -ne 0 ]; then
    need_sudo="sudo"
fi

missing=""
for pkg in build-essential cmake g++ libgtest-dev libgmock-dev coreutils util-linux \
    groff-base man-db mandoc dpkg-dev gzip clang libclang-rt-14-dev clang-format valgrind acl strace \
    parallel; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done

if [ -n "$missing" ]; then
    $need_sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $need_sudo apt-get install -y --no-install-recommends \
        $missing
fi

sh "$(dirname "$0")/windows/install_deps.sh"
