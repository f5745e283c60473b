#!/bin/busybox sh
# /power-cut of the board test's root file system: the power-cut scenarios,
# on the ext4 disks that boot.sh power-cut makes: decrypt's (the first SCSI
# disk, /dev/sda) and resetcheck's (/dev/sdb). Each program has a disk of
# its own, so that no sync of one can commit the other's file system
# journal and make the other's files durable for it.
# The kernel's command line says which boot this is:
#   power_cut=run    runs, for every build in /builds, decrypt to a new
#                    output, decrypt over an existing longer output, decrypt
#                    into a directory the run did not make, and resetcheck
#                    with the button pressed (its /usr/bin on its own disk);
#                    judges what each printed and its status, in TAP
#                    (board-setup.sh's helpers, the plan last); then
#                    prints "power-cut: now" and waits. The host kills the
#                    emulator the moment that line appears: the power cut.
#   power_cut=check  after the cut, on the same disks: each output must hold
#                    exactly the transform, and each marker must be there,
#                    in TAP; then it reboots, which ends the emulator.
# Nothing is synced by this script: the programs' own syncs are what is
# tested. The kernel is told to hold written data for an hour (it holds it
# for 30 s by default, and starts writing back sooner under memory
# pressure) and ext4 to commit its journal every 10 minutes, so that
# whatever the programs leave unsynced is lost at the cut, every time, as
# it is on a device whose power goes within the kernel's usual half minute.
. /board-setup.sh
DISK=/dev/sda
TARGET=/mnt/disk
MARKER_DISK=/dev/sdb
MARKERS=/mnt/markers
export DECRYPT_KEY_FILE=/data/key

# The outputs, per build: a new one at the disk's top, one over an older and
# longer file, and a new one in a directory that was there before the run.
CASES="new replaced given"
output_of() {
  case $2 in
    given) echo "$TARGET/given/$1/out" ;;
    *) echo "$TARGET/$1-$2" ;;
  esac
}

# expect_transform DESCRIPTION FILE EXPECTED_FILE: FILE is there, new, and
# exactly the transform.
expect_transform() {
  if [ ! -e "$2" ]; then problem "$1 is missing"
  elif cmp -s "$2" $TARGET/old-content; then problem "$1 is still the old file"
  elif ! cmp -s "$2" "$3"; then problem "$1 is $(wc -c < "$2") bytes, not the transform's $(wc -c < "$3")"
  fi
}

# The disks: the kernel may still be scanning its bus.
tries=0
while { [ ! -b $DISK ] || [ ! -b $MARKER_DISK ]; } && [ $tries -lt 60 ]; do sleep 1; tries=$((tries + 1)); done
mkdir -p $TARGET $MARKERS
mount -t ext4 -o commit=600 $DISK $TARGET || { echo "Bail out! no ext4 disk at $DISK"; reboot -f; }
mount -t ext4 -o commit=600 $MARKER_DISK $MARKERS || { echo "Bail out! no ext4 disk at $MARKER_DISK"; reboot -f; }

case $(cat /proc/cmdline) in
*power_cut=run*)
  echo 360000 > /proc/sys/vm/dirty_expire_centisecs
  echo 0 > /proc/sys/vm/dirty_writeback_centisecs
  echo 90 > /proc/sys/vm/dirty_background_ratio
  echo 95 > /proc/sys/vm/dirty_ratio
  insmod /buttons_module.ko
  params=/sys/module/buttons_module/parameters
  echo 2 > $params/button_id; echo 2 > $params/state; echo 0 > $params/query_errno
  rm -f /dev/buttons
  mknod /dev/buttons c "$(awk '$2 == "buttons" { print $1 }' /proc/devices)" 0
  mkdir -p /usr/bin
  while read -r b prefix launcher; do
    mount --bind $MARKERS/$b /usr/bin
    $launcher "${prefix%/}/sbin/resetcheck" > /tmp/out 2>&1
    status=$?
    umount /usr/bin
    expect_output "Started" "Opened /dev/buttons with fd 3" "The Button ID from drive is 2 state is 2" \
      "Reset Button is pressed"
    expect_status 0
    verdict "$b/power_cut/resetcheck_marker"
  done < /builds
  while read -r b prefix launcher; do
    for case in $CASES; do
      out=$(output_of "$b" $case)
      $launcher "${prefix%/}/bin/decrypt" $TARGET/plain "$out" > /tmp/out 2>&1
      status=$?
      expect_output "input file is $TARGET/plain" "output filename is $out" "End of file"
      expect_status 0
      verdict "$b/power_cut/decrypt_$case"
    done
  done < /builds
  plan
  echo "power-cut: now"
  # Whatever is not on the disk by now is lost when the host cuts the power.
  while :; do sleep 60; done
  ;;
*power_cut=check*)
  while read -r b prefix launcher; do
    for case in $CASES; do
      expect_transform "the output" "$(output_of "$b" $case)" $TARGET/expected
      verdict "$b/power_cut/after_the_cut_decrypt_$case"
    done
    [ -e $MARKERS/$b/resetbuttonpressed ] || problem "no marker"
    verdict "$b/power_cut/after_the_cut_marker"
  done < /builds
  plan
  umount $TARGET $MARKERS
  reboot -f
  ;;
esac
echo "Bail out! no power_cut= on the kernel's command line"
reboot -f
