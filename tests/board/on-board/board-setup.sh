# Sourced first by the board's init scripts (/init for the scenarios,
# /power-cut, /bench-init for the benchmark): BusyBox's commands, the file
# systems they need, and the TAP helpers every shell check shares
# (tests/support/tap.sh, /tap.sh here) with the expectations of the board's own.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
dmesg -n 1

. /tap.sh
# expect_output LINE...: the whole of /tmp/out, line by line.
expect_output() {
  printf '%s\n' "$@" | grep -v '^$' > /tmp/want
  cmp -s /tmp/out /tmp/want || problem "output [$(tr '\n' '|' < /tmp/out)], expected [$(tr '\n' '|' < /tmp/want)]"
}
expect_status() { [ "$status" = "$1" ] || problem "status $status, expected $1"; }
