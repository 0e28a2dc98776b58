#!/usr/bin/env bash
# Renders the manual page with one formatter and fails on any warning it prints.
# Usage: check_manual.sh groff|man|mandoc MANUAL
# Exits 77 (skipped) when the formatter is not installed.
set -uo pipefail
tool=$1
manual=$2

if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIP: $tool is not installed, so the manual page is not checked with it"
  exit 77
fi

case $tool in
  groff) warnings=$(groff -man -ww -z "$manual" 2>&1) ;;
  # man passes -ww on to groff; the width is fixed so the result does not depend on the
  # terminal the tests run in.
  man) warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null) ;;
  mandoc) warnings=$(mandoc -Tlint "$manual" 2>&1) ;;
  *)
    echo "unknown formatter $tool"
    exit 2
    ;;
esac
status=$?
if [[ $status -ne 0 || -n $warnings ]]; then
  echo "$tool reports on $manual (status $status):"
  echo "$warnings"
  exit 1
fi
echo "$tool renders $manual without warnings"
