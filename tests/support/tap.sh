# TAP for the shell checks: the board's scripts (BusyBox sh, read on the
# host by prove) and a device build's checks and the cache's rows (bash,
# judged by ctest from the status). Sourced; POSIX sh.
#
# A case's checks note what is wrong with problem; verdict NAME [NOTE]
# gives the case ("ok N - NAME", with " # NOTE" when there is one, a note
# "SKIP why" being TAP's skip, or "not ok N - NAME # PROBLEMS") and starts
# the next. plan comes last, counted from the verdicts
# given (TAP allows it there), and fails when a case failed, so that it can
# be a script's last word: a script that stops part-way never prints it,
# and prove reads that as a failure.
tap=0
tap_failed=0
problems=
problem() { problems="$problems; $*"; }
verdict() {
  tap=$((tap + 1))
  if [ -n "$problems" ]; then
    # A problem that begins as a TAP directive would make the failure a
    # TODO (counted as passed) or a skip.
    case $problems in
      "; "[Tt][Oo][Dd][Oo]* | "; "[Ss][Kk][Ii][Pp]*) problems="; problem: ${problems#; }" ;;
    esac
    echo "not ok $tap - $1 # ${problems#; }"
    tap_failed=$((tap_failed + 1))
  elif [ -n "${2:-}" ]; then echo "ok $tap - $1 # $2"
  else echo "ok $tap - $1"; fi
  problems=
}
plan() { echo "1..$tap"; [ "$tap_failed" -eq 0 ]; }
