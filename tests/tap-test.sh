#!/bin/sh
# tests/support/tap.sh, the reporting every shell check shares, run on small
# scripts whose verdicts are known: each row is a script of problem,
# verdict and plan calls, the exact TAP it must print and plan's status
# (which is the check's own). Each row runs under every shell given
# (default: sh and bash), since the board's BusyBox sh sources it too.
# usage: tests/tap-test.sh [SHELL...]
here=$(dirname "$0")
tap=$(cd "$here" && pwd)/support/tap.sh
[ $# -gt 0 ] || set -- sh bash
failures=0 rows=0
# row NAME SCRIPT STATUS EXPECTED
row() {
  rows=$((rows + 1))
  for shell in $shells; do
    out=$("$shell" -c ". '$tap'; $2" 2>&1)
    status=$?
    if [ "$out" != "$4" ] || [ "$status" -ne "$3" ]; then
      echo "not ok $rows - $1 ($shell) # status $status, printed: $(printf '%s' "$out" | tr '\n' '|')"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok $rows - $1"
}
shells="$*"
row "every case passes" 'verdict a; verdict b; plan' 0 'ok 1 - a
ok 2 - b
1..2'
row "a case with a problem fails, and so does the plan" 'problem "x is wrong"; verdict a; plan' 1 'not ok 1 - a # x is wrong
1..1'
row "a case's problems are its own, not the next one's" 'problem x; verdict a; verdict b; plan' 1 'not ok 1 - a # x
ok 2 - b
1..2'
row "a failed case among passed ones fails the plan" 'verdict a; problem x; verdict b; verdict c; plan' 1 'ok 1 - a
not ok 2 - b # x
ok 3 - c
1..3'
row "every problem of a case is told" 'problem x; problem y; verdict a; plan' 1 'not ok 1 - a # x; y
1..1'
row "a skip keeps its note, and passes" 'verdict a "SKIP needs root"; plan' 0 'ok 1 - a # SKIP needs root
1..1'
row "a note on a passed case" 'verdict a "12 bytes"; plan' 0 'ok 1 - a # 12 bytes
1..1'
row "a problem that reads as a directive is still a failure" \
  'problem "todo list missing"; verdict a; problem "Skipped the key"; verdict b; plan' 1 \
  'not ok 1 - a # problem: todo list missing
not ok 2 - b # problem: Skipped the key
1..2'
echo "1..$rows"
[ "$failures" -eq 0 ]
