#!/bin/sh
# Prints why each test of the last ctest run in a build folder was skipped, from GoogleTest's
# "Skipped" message in the test's output, or the "SKIPPED: why" line of a script's: ctest itself
# only says that it was.
#
#   usage: tests/skipreasons.sh BUILDFOLDER
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { test = $3; reason = ""; inreason = 0; next }
  /^\[  SKIPPED \] / && inreason { printf "skipped %s: %s\n", test, reason; inreason = 0; next }
  inreason { reason = reason (reason == "" ? "" : " ") $0; next }
  /: Skipped$/ { inreason = 1; reason = "" }
  /^SKIPPED: / { sub(/^SKIPPED: /, ""); printf "skipped %s: %s\n", test, $0 }
' "$log"
