#!/usr/bin/env bash
# Fails unless the last ctest run in BUILD ran and passed every check named,
# so that a check that stops being registered (a misspelt condition, an
# inverted option, a lost label) fails CI instead of leaving it green.
# CHECK=TEXT also wants TEXT in that check's output: a check that is still
# there but has lost a part of itself (the bundle's second build).
# usage: tests/required-checks.sh BUILD CHECK[=TEXT]...
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: tests/required-checks.sh BUILD CHECK[=TEXT]..." >&2; exit 2; }
build=$1
log=$build/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "FAIL no ctest run in $build (no $log)"; exit 1; }
shift
failures=0
for required in "$@"; do
  name=${required%%=*}
  text=
  [ "$name" = "$required" ] || text=${required#*=}
  # The check's part of the log: from its "N/M Test: NAME" line to the
  # verdict that follows.
  part=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { inside = (substr($0, index($0, ": ") + 2) == name) }
    inside { print }
    inside && /^Test (Passed|Failed)/ { inside = 0 }' "$log")
  if [ -z "$part" ]; then
    echo "FAIL $name did not run in $build"; failures=$((failures + 1))
  elif ! grep -qx 'Test Passed.' <<< "$part"; then
    echo "FAIL $name did not pass in $build"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<< "$part"; then
    echo "FAIL $name ran in $build without '$text'"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "$build: ran and passed $*"
exit $((failures > 0))
