#!/bin/busybox sh
# /init of the board test's root file system: loads the stand-in buttons
# driver, runs every scenario against each build listed in /builds and
# judges it here, where its setup is, and reports in TAP (tests/support/tap.sh's
# helpers, through board-setup.sh): a verdict per scenario, "# ..." for what is only shown, and the
# plan last; then it reboots, which ends the board (board.sh's
# boot_board). The host only collects (boot.sh scenarios, with prove).
#
# /builds: one line per build: NAME PREFIX [LAUNCHER]; the build's programs
# are PREFIX/sbin/resetcheck and PREFIX/bin/decrypt, run through LAUNCHER
# when one is given.
#
# part=K/N on the kernel's command line (boot.sh boots N boards at once)
# gives this board the builds of /builds' lines K, K+N, ..., and to part N
# alone the scenarios that take no build; without it, the board runs all.
. /board-setup.sh
mkdir -p /usr/bin
umask 022

insmod /buttons_module.ko
params=/sys/module/buttons_module/parameters
major=$(awk '$2 == "buttons" { print $1 }' /proc/devices)
echo "# $(uname -r) on $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "# buttons driver major $major; character major 254 is: $(awk '$1 == 254 { print $2 }' /proc/devices)"

MARKER=/usr/bin/resetbuttonpressed
# The normal user of /etc/passwd (make-rootfs.sh).
USER_NAME=user USER_UID=1000 USER_GID=1000
STARTED="Started"
OPENED="Opened /dev/buttons with fd 3"
MISSING="/dev/buttons file does not exist creating it"
PRESSED="Reset Button is pressed"
NOT_PRESSED="Reset Button is NOT pressed"
report() { echo "The Button ID from drive is $1 state is $2"; }

driver() { echo "$1" > $params/button_id; echo "$2" > $params/state; echo "$3" > $params/query_errno; }
node_present() { rm -f /dev/buttons; mknod /dev/buttons c "$major" 0; }
marker_state() {
  if [ ! -e $MARKER ]; then echo absent
  elif [ -s $MARKER ]; then echo "content $(cat $MARKER)"
  else echo empty; fi
}
# killed_in_query COMMAND...: starts it, and kills it once its query is
# waiting in the driver (or after 20 s).
killed_in_query() {
  "$@" &
  pid=$!
  tries=0
  while [ "$(cat $params/waiting)" = 0 ] && [ $tries -lt 20 ]; do sleep 1; tries=$((tries + 1)); done
  kill -9 $pid
  # (The shell's own "Killed" notice is not the program's standard error.)
  wait $pid 2> /dev/null
}
user_alignment_faults() { awk '$1 == "User:" { print $2 }' /proc/cpu/alignment; }

# run NAME COMMAND...: runs one scenario; its output is /tmp/out, its
# standard error /tmp/err. What the scenario must be is said by the expect
# lines that follow, and judge gives it. Any user alignment fault fails a
# scenario: on the device it is a trap, or with the trap off a silently
# rotated word.
run() {
  name=$1; shift
  problems=
  faults=$(user_alignment_faults)
  started=$(date +%s)
  "$@" > /tmp/out 2> /tmp/err
  status=$?
  seconds=$(( $(date +%s) - started ))
  faults=$(( $(user_alignment_faults) - faults ))
  [ "$faults" -eq 0 ] || problem "$faults user alignment faults"
  [ "$seconds" -lt 5 ] || echo "# $name took $seconds s"
  expected_stderr=
}
# expect_output_begins LINE...: the output's first lines; the rest is shown.
expect_output_begins() {
  printf '%s\n' "$@" > /tmp/want
  head -n $# /tmp/out | cmp -s - /tmp/want || problem "output [$(tr '\n' '|' < /tmp/out)], expected it to begin [$(tr '\n' '|' < /tmp/want)]"
  echo "# $name: then $(tail -n +$(($# + 1)) /tmp/out | tr '\n' '|')"
}
expect_stderr() { expected_stderr=$1; }
# expect_no_watchdog_left: the start-up script's watchdog ended with it,
# its sleep too.
expect_no_watchdog_left() {
  left=$(for cmdline in /proc/[0-9]*/cmdline; do tr '\0' ' ' < "$cmdline" 2> /dev/null; echo; done | grep -c '^sleep 10 $')
  [ "$left" -eq 0 ] || problem "$left sleep of the watchdog still running"
}
expect_marker() { [ "$(marker_state)" = "$1" ] || problem "marker $(marker_state), expected $1"; }
# expect_same DESCRIPTION FILE EXPECTED_FILE
expect_same() { cmp -s "$2" "$3" || problem "$1 differs"; }
# judge: the scenario's verdict, once its standard error is what it
# expects too (nothing by default), which every scenario checks, and, for
# the start-up script's, once nothing of its watchdog is left running.
judge() {
  [ "$(cat /tmp/err)" = "$expected_stderr" ] || problem "standard error [$(cat /tmp/err)], expected [$expected_stderr]"
  case $name in startup/*) expect_no_watchdog_left ;; esac
  verdict "$name"
}

part=1 parts=1
for word in $(cat /proc/cmdline); do
  case $word in part=*/*) part=${word#part=} parts=${part#*/} part=${part%/*} ;; esac
done
line=0
while read -r b prefix launcher; do
  line=$((line + 1))
  [ $(((line - 1) % parts + 1)) -eq "$part" ] || continue
  echo "# build $b"
  rc="$launcher ${prefix%/}/sbin/resetcheck"
  dc="$launcher ${prefix%/}/bin/decrypt"

  driver 2 2 0; node_present; rm -f $MARKER
  run "$b/pressed" $rc
  expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED"; expect_status 0; expect_marker empty
  judge
  driver 2 0 0; echo "from an earlier run" > $MARKER
  run "$b/not_pressed_keeps_an_earlier_marker" $rc
  expect_output "$STARTED" "$OPENED" "$(report 2 0)" "$NOT_PRESSED"; expect_status 0
  expect_marker "content from an earlier run"
  judge
  driver 1 2 0; rm -f $MARKER
  run "$b/another_button" $rc
  expect_output "$STARTED" "$OPENED" "$(report 1 2)"; expect_status 0; expect_marker absent
  judge
  driver 2 2 5
  run "$b/query_fails" $rc
  expect_output "$STARTED" "$OPENED" "Error in ioctl"; expect_status 255; expect_marker absent
  judge
  # A driver that holds its answer, and a start-up script's timeout that
  # kills the run: the lines printed so far are in its log.
  driver 2 2 0; node_present; rm -f $MARKER; echo 60000 > $params/query_delay_ms
  run "$b/killed_while_the_query_waits" killed_in_query $rc
  echo 0 > $params/query_delay_ms
  expect_output "$STARTED" "$OPENED"; expect_status 137; expect_marker absent
  judge
  # Started with standard output closed: the device must get a descriptor
  # above the standard three, so that no message is written into it.
  driver 2 2 0; node_present; rm -f $MARKER
  writes=$(cat $params/writes)
  run "$b/standard_output_closed" sh -c "exec $rc >&-"
  expect_output; expect_status 0; expect_marker empty
  [ "$(cat $params/writes)" = "$writes" ] ||
    problem "$(( $(cat $params/writes) - writes )) writes to the device"
  judge
  rm -f $MARKER

  # The node as the program makes it, 254:0, meets this kernel's owner of
  # 254 (gpiochip): only the creation and the failure are fixed.
  driver 2 2 0; rm -f /dev/buttons
  run "$b/node_missing" $rc
  expect_output_begins "$STARTED" "$MISSING"; expect_status 255; expect_marker absent
  [ "$(stat -c '%F %t:%T %a' /dev/buttons)" = "character special file fe:0 755" ] ||
    problem "node $(stat -c '%F %t:%T %a' /dev/buttons), expected character device 254:0, mode 0755"
  judge
  driver 2 2 0; node_present; rm -f $MARKER
  mount --bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin
  run "$b/usr_bin_read_only" $rc
  umount /usr/bin
  expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" \
    "Error creating file '/usr/bin/resetbuttonpressed'"
  expect_status 0; expect_marker absent
  judge
  # A marker from an earlier run is the answer, whatever /usr/bin allows.
  echo "from an earlier run" > $MARKER
  mount --bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin
  run "$b/marker_there_on_a_read_only_usr_bin" $rc
  umount /usr/bin
  expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED"
  expect_status 0; expect_marker "content from an earlier run"
  judge
  rm -f $MARKER
  # Standard output a log past its size limit (one block of ulimit -f):
  # the messages are lost, the press is not.
  head -c 4096 /dev/zero > /tmp/log
  run "$b/log_at_its_size_limit" sh -c "ulimit -f 1; exec $rc >> /tmp/log"
  expect_output; expect_status 0; expect_marker empty
  [ "$(wc -c < /tmp/log)" -eq 4096 ] || problem "the log is $(wc -c < /tmp/log) bytes, not 4096"
  judge
  rm -f $MARKER /tmp/log
  # As a normal user, given what the README says a user needs: the node
  # read-write for the user's group, as a device table makes it, and a
  # writable /usr/bin.
  node_present; chgrp "$USER_GID" /dev/buttons; chmod 660 /dev/buttons; chmod 1777 /usr/bin
  run "$b/as_a_user" su "$USER_NAME" -c "$rc"
  chmod 755 /usr/bin
  expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED"; expect_status 0; expect_marker empty
  [ "$(stat -c %u $MARKER 2> /dev/null)" = "$USER_UID" ] || problem "the marker is not the user's"
  judge
  rm -f $MARKER; node_present
  export DECRYPT_KEY_FILE=/data/key
  run "$b/encipher" $dc /data/plain /tmp/cipher
  expect_output "input file is /data/plain" "output filename is /tmp/cipher" "End of file"
  expect_status 0; expect_same "the cipher text and the host's XOR" /tmp/cipher /data/expected
  judge
  run "$b/decipher" $dc /tmp/cipher /tmp/back
  expect_output "input file is /tmp/cipher" "output filename is /tmp/back" "End of file"
  expect_status 0; expect_same "the round trip and the input" /tmp/back /data/plain
  judge
  # From a pipe, 67 bytes a read: each read starts at another key position
  # and holds a whole step of words. (devtmpfs has no /dev/stdin.)
  run "$b/pipe_in_pieces" sh -c "/bin/feed-pieces 67 < /data/plain | $dc /proc/self/fd/0 /tmp/piped"
  expect_output "input file is /proc/self/fd/0" "output filename is /tmp/piped" "End of file"
  expect_status 0; expect_same "the cipher text and the host's XOR" /tmp/piped /data/expected
  judge
  # Started with standard input and output closed: "End of file" must not
  # go into the output, which would otherwise be descriptor 1.
  run "$b/decrypt_standard_input_and_output_closed" sh -c "exec $dc /data/plain /tmp/closed <&- >&-"
  expect_output; expect_status 0
  expect_same "the cipher text and the host's XOR" /tmp/closed /data/expected
  judge
  rm -f /tmp/closed

  # No copy of the key in decrypt's writable memory at its exit, the ARM
  # step's stack slots and the Thumb code's included: zeros, whose
  # transform is the key itself, from a file in whole blocks and from a
  # pipe whose reads start at every key position (the rotated key words).
  head -c 5000 /dev/zero > /tmp/zeros
  run "$b/key_wiped_at_exit" /bin/key-at-exit /data/key $dc /tmp/zeros /tmp/keyed
  expect_output "input file is /tmp/zeros" "output filename is /tmp/keyed" "End of file"
  expect_status 0; expect_stderr "key copies at exit: 0"
  judge
  run "$b/key_wiped_at_exit_pipe_in_pieces" sh -c \
    "/bin/feed-pieces 67 < /tmp/zeros | /bin/key-at-exit /data/key $dc /proc/self/fd/0 /tmp/keyed"
  expect_output "input file is /proc/self/fd/0" "output filename is /tmp/keyed" "End of file"
  expect_status 0; expect_stderr "key copies at exit: 0"
  judge
  rm -f /tmp/zeros /tmp/keyed

  # A partition and the disk that holds it are one disk, either way round;
  # two partitions of one disk are two (boot.sh's /dev/sda).
  disk_sum=$(md5sum < /dev/sda)
  for pair in sda:sda1 sda2:sda; do
    from=/dev/${pair%:*} to=/dev/${pair#*:}
    run "$b/partition_and_its_disk_${pair%:*}_into_${pair#*:}" $dc $from $to
    expect_output "input file is $from" "output filename is $to" \
      "Input and output are the same file" "Unable to decrypt"
    expect_status 1
    [ "$(md5sum < /dev/sda)" = "$disk_sum" ] || problem "the disk was changed"
    judge
  done
  run "$b/partition_into_another_of_its_disk" $dc /dev/sda1 /dev/sda2
  expect_output "input file is /dev/sda1" "output filename is /dev/sda2" "End of file"
  expect_status 0
  $dc /dev/sda2 /tmp/back > /dev/null && cmp -s /tmp/back /dev/sda1 ||
    problem "the second partition is not the first's cipher text"
  judge
  rm -f /tmp/back

  cp /data/plain /tmp/same && ln -f /tmp/same /tmp/same-link
  run "$b/same_file" $dc /tmp/same /tmp/same-link
  expect_output "input file is /tmp/same" "output filename is /tmp/same-link" \
    "Input and output are the same file" "Unable to decrypt"
  expect_status 1; expect_same "the input" /tmp/same /data/plain
  judge
  rm -f /tmp/cipher /tmp/back /tmp/piped /tmp/same /tmp/same-link

  # On a device's own C library (the stand-in, a uClibc-ng built as the
  # class builds it, threads and wide characters), the programs installed
  # alone on a root that holds only that library.
  device=/opt/device-${b%-on-2.6.14}
  if [ -d "$device" ]; then
    cp /data/key /data/plain "$device/data/"
    run "$b/decrypt_on_the_devices_own_c_library" $launcher /bin/chroot "$device" /bin/decrypt \
      /data/plain /tmp/cipher
    expect_output "input file is /data/plain" "output filename is /tmp/cipher" "End of file"
    expect_status 0; expect_same "the cipher text and the host's XOR" "$device/tmp/cipher" /data/expected
    judge
    rm -f "$device/tmp/cipher" "$device/data/key" "$device/data/plain"
  fi

  # 64-bit offsets on a real 32-bit kernel: a sparse file past 2 GiB, read
  # whole.
  truncate -s 2147484672 /tmp/big
  run "$b/over_2_gib" $dc /tmp/big /dev/null
  expect_output "input file is /tmp/big" "output filename is /dev/null" "End of file"; expect_status 0
  judge
  rm -f /tmp/big

  # The header's EABI version rewritten to 4, as the device is described:
  # the kernel loads it, and it runs (its usage, since no arguments).
  run "$b/eabi_version_4" $launcher /opt/eabi4/${b%-on-2.6.14}/decrypt
  expect_output "decrypt utility Usage:" "$(printf '\t decrypt <input filename> <output filename>')"
  expect_status 1
  judge
done < /builds
[ "$part" -eq "$parts" ] || { plan; reboot -f; }

# The launcher bites: a call newer than 2.6.14 fails under it, an old one
# does not.
run "probe/newer_call" /bin/newer-call
expect_output "pipe2: ok" "pipe: ok"; expect_status 0
judge
run "probe/newer_call_as_2.6.14" /bin/as-linux-2.6.14 /bin/newer-call
expect_output "pipe2: errno 38" "pipe: ok"; expect_status 0
judge
# The driver refuses an open that is not read-write.
node_present
run "probe/read_only_open" cat /dev/buttons
expect_output; expect_status 1; expect_stderr "cat: can't open '/dev/buttons': Invalid argument"
judge
# The start-up script the root's bundle installed, with its resetcheck at
# /sbin.
STARTUP=/usr/share/resetbutton/startup.sh
factory_reset() { echo "factory reset"; }
driver 2 2 0; node_present; rm -f $MARKER
run "startup/pressed" . $STARTUP
expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" "factory reset"; expect_status 0
expect_marker absent
judge
driver 2 0 0
run "startup/not_pressed" . $STARTUP
expect_output "$STARTED" "$OPENED" "$(report 2 0)" "$NOT_PRESSED"; expect_status 0; expect_marker absent
judge
driver 2 2 5
run "startup/no_answer" . $STARTUP
expect_output "$STARTED" "$OPENED" "Error in ioctl"; expect_status 0; expect_marker absent
expect_stderr "resetcheck: the buttons driver did not answer (status 255)"
judge
# A driver that never answers: timeout ends the query (SIGTERM).
driver 2 2 0; echo 60000 > $params/query_delay_ms
run "startup/driver_never_answers" . $STARTUP
echo 0 > $params/query_delay_ms
expect_output "$STARTED" "$OPENED"; expect_status 0; expect_marker absent
# (The shell says so of the job it waited for.)
expect_stderr "$(printf 'Terminated\nresetcheck: the buttons driver did not answer (status 143)')"
judge
# The reset failed: the marker stays, so it is done again at the next start.
factory_reset() { echo "factory reset"; return 1; }
run "startup/factory_reset_fails" . $STARTUP
expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" "factory reset"; expect_status 0
expect_marker empty
expect_stderr "resetcheck: the factory reset failed; it is tried again at the next start"
judge
# A marker that cannot be removed (a read-only /usr/bin) is said, and the
# caller goes on, under set -e too.
factory_reset() { echo "factory reset"; }
rm -f $MARKER; : > $MARKER
mount -o bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin
run "startup/marker_cannot_be_removed_under_set_e" sh -c \
  "set -e; factory_reset() { echo 'factory reset'; }; . $STARTUP; echo 'the caller goes on'"
umount /usr/bin
expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" "factory reset" "the caller goes on"
expect_status 0; expect_marker empty
expect_stderr "resetcheck: cannot remove /usr/bin/resetbuttonpressed; the reset is done again at the next start"
judge
rm -f $MARKER
# Something other than a file at the marker's path (an image's mistake)
# is no press: said, and no reset, start after start.
mkdir $MARKER
for start in 1 2; do
  run "startup/a_directory_at_the_marker_start_$start" . $STARTUP
  expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED"; expect_status 0
  [ -d $MARKER ] || problem "the directory at the marker's path is gone"
  expect_stderr "resetcheck: /usr/bin/resetbuttonpressed is not a regular file: no factory reset"
  judge
done
rmdir $MARKER
# Whatever timeout the root has, or none: the script needs none. Here the
# one of BusyBox before 1.30 (-t SECS), then none at all, each as a function,
# which the shell takes before any applet or PATH.
timeout() {
  [ "$1" = -t ] && { shift 2; "$@"; return; }
  echo "Usage: timeout [-t SECS] [-s SIG] PROG ARGS" >&2; return 1
}
driver 2 2 0
run "startup/pressed_with_an_old_timeout" . $STARTUP
expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" "factory reset"; expect_status 0
expect_marker absent
judge
timeout() { echo "sh: timeout: not found" >&2; return 127; }
echo 60000 > $params/query_delay_ms
run "startup/driver_never_answers_without_timeout" . $STARTUP
echo 0 > $params/query_delay_ms
expect_output "$STARTED" "$OPENED"; expect_status 0; expect_marker absent
expect_stderr "$(printf 'Terminated\nresetcheck: the buttons driver did not answer (status 143)')"
judge
unset -f timeout
# A read-only /usr whose marker's path is a link to a data partition, over
# three start-ups with the button pressed at the first only: one factory
# reset, the marker removed where the link leads, the link kept.
mkdir -p /data && mount -t tmpfs data /data
ln -s /data/resetbuttonpressed $MARKER
mount -o bind /usr/bin /usr/bin && mount -o remount,ro,bind /usr/bin
for boot in 1 2 3; do
  if [ $boot = 1 ]; then driver 2 2 0; else driver 2 0 0; fi
  run "startup/read_only_usr_start_$boot" . $STARTUP
  if [ $boot = 1 ]; then
    expect_output "$STARTED" "$OPENED" "$(report 2 2)" "$PRESSED" "factory reset"
  else
    expect_output "$STARTED" "$OPENED" "$(report 2 0)" "$NOT_PRESSED"
  fi
  expect_status 0; expect_marker absent
  [ -L $MARKER ] || problem "the marker's link is gone"
  judge
done
umount /usr/bin; rm -f $MARKER; umount /data
plan
reboot -f
