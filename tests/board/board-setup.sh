# Sourced first by the board's init scripts (/init for the scenarios,
# /power-cut, /bench-init for the benchmark): BusyBox's commands, the file
# systems they need, and their one set of TAP helpers.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1

# TAP, the same in every board script. A case's checks note what is wrong
# with problem; verdict NAME [NOTE] gives the case ("ok N - NAME", with
# " # NOTE" when there is one, or "not ok N - NAME # PROBLEMS") and starts
# the next; a script with more to judge in every case defines check_case,
# which verdict runs first. plan comes last, counted from the verdicts given
# (TAP allows it there): a board that stops part-way never prints it, and
# the host (prove) reads that as a failure.
tap=0
problems=
problem() { problems="$problems; $*"; }
verdict() {
  command -v check_case > /dev/null && check_case
  tap=$((tap + 1))
  if [ -n "$problems" ]; then echo "not ok $tap - $1 # ${problems#; }"
  elif [ -n "${2:-}" ]; then echo "ok $tap - $1 # $2"
  else echo "ok $tap - $1"; fi
  problems=
}
plan() { echo "1..$tap"; }
# expect_output LINE...: the whole of /tmp/out, line by line.
expect_output() {
  printf '%s\n' "$@" | grep -v '^$' > /tmp/want
  cmp -s /tmp/out /tmp/want || problem "output [$(tr '\n' '|' < /tmp/out)], expected [$(tr '\n' '|' < /tmp/want)]"
}
expect_status() { [ "$status" = "$1" ] || problem "status $status, expected $1"; }
