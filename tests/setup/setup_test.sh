#!/usr/bin/env bash
# ./setup against a table of its own and stand-ins for apt-get, sudo and id on PATH, so that no
# package is ever installed: which packages it asks for, through what, and its exit statuses.
#
#   usage: tests/setup/setup_test.sh SETUPSCRIPT
set -uo pipefail
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/project" "$work/bin" "$work/bin-noapt"
cp "$setup" "$work/project/setup"
cat >"$work/project/setup-packages.txt" <<'TABLE'
# group kind what package
here     command  bash                       bash
build    command  physiotrends-absent-a      pkga
build    header   physiotrends/absent.h      pkgb
build    file     /nonexistent-*/lib.a       pkgc
plot     command  physiotrends-absent-plot   pkgplot
plot     command  physiotrends-absent-a      pkga
TABLE
# The commands setup uses, and stand-ins that log how they were called ($work/log).
for name in bash grep dirname env cat; do
  ln -s "$(command -v "$name")" "$work/bin/$name"
  ln -s "$(command -v "$name")" "$work/bin-noapt/$name"
done
standin() { # standin NAME BODY: a script on the stand-in PATH
  printf '#!/bin/bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
  cp "$work/bin/$1" "$work/bin-noapt/$1"
}
standin id 'echo "${FAKE_UID:-0}"'
standin sudo 'echo "sudo $*" >>"$LOG"; [ "$1 $2" = "-n true" ] && exit "${FAKE_SUDO:-1}"; exec "$@"'
# apt-get fails on the call FAKE_APT_FAILS; with FAKE_APT_RECOVERS, only until an update.
standin apt-get 'echo "apt-get $*" >>"$LOG"; [ "${FAKE_APT_FAILS:-}" != "$*" ] ||
  { [ -n "${FAKE_APT_RECOVERS:-}" ] && grep -q "apt-get update" "$LOG"; }'
rm "$work/bin-noapt/apt-get"

# check NAME EXPECTEDSTATUS EXPECTEDLOG EXPECTEDSTDERRPART -- ENVIRONMENT... -- GROUPS...
check() {
  local name=$1 status=$2 log=$3 errpart=$4
  shift 4
  local envs=() groups
  shift # --
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  : >"$work/log"
  env -i LOG="$work/log" PATH="$work/bin" "${envs[@]}" "$work/project/setup" "$@" \
    >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  local gotlog
  gotlog=$(grep -v -- '-n true' "$work/log" | sed 's/DEBIAN_FRONTEND=noninteractive //')
  if [ "$got" != "$status" ] || [ "$gotlog" != "$log" ] ||
    { [ -n "$errpart" ] && ! cat "$work/out" "$work/err" | grep -qF -- "$errpart"; }; then
    echo "FAILED $name: status $got (expected $status)"
    echo "  apt-get calls: ${gotlog:-none} (expected: ${log:-none})"
    echo "  output: $(cat "$work/out" "$work/err")"
    failures=$((failures + 1))
  fi
}
install='apt-get install -y -q --no-install-recommends'
retried="$install pkgplot pkga
apt-get update -q
$install pkgplot pkga"
fails="FAKE_APT_FAILS=install -y -q --no-install-recommends pkgplot pkga"

check "all there" 0 "" "" -- -- here
check "unknown group" 2 "" "setup: unknown group 'nosuch'" -- -- here nosuch
check "as root: required, then optional packages, each once" 0 \
  "$install pkga pkgb pkgc pkgplot" "setup: installing pkga pkgb pkgc pkgplot" -- -- build plot?
check "as root: a failed install is tried again after apt-get update" 0 "$retried" "" \
  -- "$fails" FAKE_APT_RECOVERS=1 -- plot
check "as root: apt-get failing twice" 1 "$retried" "apt-get install failed" -- "$fails" -- plot
check "a user with sudo" 0 "sudo env $install pkgplot pkga
$install pkgplot pkga" "" -- FAKE_UID=1000 FAKE_SUDO=0 -- plot
check "a user without sudo: the line to run as root" 3 "" \
  "  apt-get install pkga pkgb pkgc" -- FAKE_UID=1000 -- build
check "a user without sudo, optional only: goes on" 0 "" "apt-get install pkgplot pkga" \
  -- FAKE_UID=1000 -- plot?
# A group that is no name, and one that would be a pattern: refused with the one line, before
# the name is used anywhere (grep would warn of the pattern first).
for group in '(' 'b.*' '[' ''; do
  check "group '$group'" 2 "" "" -- -- "$group"
  if [ "$(cat "$work/out" "$work/err")" != "setup: unknown group '$group' (the groups are in setup-packages.txt)" ]; then
    echo "FAILED group '$group': more than its one line: $(cat "$work/out" "$work/err")"
    failures=$((failures + 1))
  fi
done
# Without apt-get: every missing thing named, with its package.
check "no apt-get" 4 "" "missing: physiotrends-absent-a (pkga) physiotrends/absent.h (pkgb)" \
  -- PATH="$work/bin-noapt" -- build

if [ "$failures" = 0 ]; then echo "setup: every case passed"; fi
exit $((failures > 0))
