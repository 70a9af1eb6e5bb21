#!/usr/bin/env bash
# The Makefile's targets that run ./setup, in a folder that holds names a shell pattern would
# match (plots, plotx beside the Makefile): each must hand setup its groups as written, whatever
# the folder holds. setup is a stand-in that logs its arguments and stops make there.
#
#   usage: tests/setup/makefile_test.sh MAKEFILE
set -uo pipefail
makefile=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cp "$makefile" "$work/Makefile"
mkdir "$work/plots" "$work/plotx" "$work/db"
printf '#!/bin/sh\nprintf "%%s|" "$@" >"%s/log"\nexit 1\n' "$work" >"$work/setup"
chmod +x "$work/setup"

# check TARGET EXPECTED [VARIABLE=VALUE...]: setup's arguments, each followed by |.
check() {
  local target=$1 expected=$2
  shift 2
  rm -f "$work/log"
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C "$work" "$target" "$@" >/dev/null 2>&1
  if [ "$(cat "$work/log" 2>/dev/null)" != "$expected" ]; then
    echo "FAILED make $target: setup got '$(cat "$work/log" 2>/dev/null)', expected '$expected'"
    failures=$((failures + 1))
  fi
}
check example 'build|plot?|'
check database 'build|workflow|plot?|' DB="$work/db" OUT="$work/out"

if [ "$failures" = 0 ]; then echo "makefile: every case passed"; fi
exit $((failures > 0))
