#!/usr/bin/env bash
# Installs, as root, everything the build and the tests need on a Debian 12 machine: the
# compilers, GoogleTest, valgrind, clang with libFuzzer, the manual's tools, and the
# MinGW-w64 cross compiler with 32-bit Wine for the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  build-essential cmake g++ libgtest-dev libgmock-dev coreutils util-linux \
  groff-base man-db mandoc dpkg-dev gzip \
  clang libclang-rt-14-dev valgrind
bash tests/windows/install_deps.sh
