#!/bin/busybox sh
# /power-cut of the board test's root file system: the power-cut scenarios,
# on the storage that boot.sh power-cut gives the board, each program on a
# file system of its own, so that no sync of one can commit the other's
# journal and make the other's files durable for it:
#   ext4   decrypt's disk (the first SCSI disk, /dev/sda) and resetcheck's
#          (/dev/sdb);
#   jffs2  two partitions of the NOR flash (mtd:jffs2-disk, mtd:jffs2-markers).
#          JFFS2 on NOR writes each write through to the flash, so these
#          rows prove the programs right there but cannot catch a missing
#          sync;
#   ubifs  UBI volumes on two more (ubi0:data, ubi1:data). UBIFS keeps a
#          file's data in the page cache until a sync, so decrypt's rows
#          fail with its syncs removed (every output empty after the cut);
#          on NOR its write buffer is the flash's few bytes, so a new name
#          is written through, and the empty marker's rows, like JFFS2's,
#          cannot catch a missing sync (ext4's do).
# The kernel's command line says which boot this is:
#   power_cut=run    runs, for every build in /builds and on every medium,
#                    decrypt to a new output, decrypt over an existing longer
#                    output, decrypt into a directory the run did not make,
#                    and resetcheck with the button pressed (its /usr/bin on
#                    its own file system); judges what each printed and its
#                    status, in TAP (board-setup.sh's helpers, the plan
#                    last); then prints "power-cut: now" and waits. The host
#                    kills the emulator the moment that line appears: the
#                    power cut.
#   power_cut=check  after the cut, on the same storage: each output must
#                    hold exactly the transform, and each marker must be
#                    there, in TAP; then it reboots, which ends the board.
# Nothing is synced by this script: the programs' own syncs are what is
# tested. The kernel is told to hold written data for an hour (it holds it
# for 30 s by default, and starts writing back sooner under memory
# pressure) and ext4 to commit its journal every 10 minutes, so that
# whatever the programs leave unsynced is lost at the cut, every time, as
# it is on a device whose power goes within the kernel's usual half minute.
. /board-setup.sh
MEDIA="ext4 jffs2 ubifs"
export DECRYPT_KEY_FILE=/data/key

# Where each medium's two file systems are mounted.
files_of() { echo "/mnt/$1/disk"; }
markers_of() { echo "/mnt/$1/markers"; }

# mount_medium MEDIUM: its two file systems, or the run bails out.
mount_medium() {
  local files markers
  files=$(files_of "$1") markers=$(markers_of "$1")
  mkdir -p "$files" "$markers"
  case $1 in
    ext4) set -- "-t ext4 -o commit=600 /dev/sda" "-t ext4 -o commit=600 /dev/sdb" ;;
    jffs2) set -- "-t jffs2 mtd:jffs2-disk" "-t jffs2 mtd:jffs2-markers" ;;
    ubifs) set -- "-t ubifs ubi0:data" "-t ubifs ubi1:data" ;;
  esac
  # shellcheck disable=SC2086 # the mount's words
  mount $1 "$files" && mount $2 "$markers" ||
    { echo "Bail out! cannot mount $1 or $2"; reboot -f; }
}

# The outputs, per build: a new one at the file system's top, one over an
# older and longer file, and a new one in a directory that was there before
# the run.
CASES="new replaced given"
output_of() {
  case $3 in
    given) echo "$1/given/$2/out" ;;
    *) echo "$1/$2-$3" ;;
  esac
}

# expect_transform DESCRIPTION FILE EXPECTED_FILE OLD_FILE: FILE is there,
# new, and exactly the transform.
expect_transform() {
  if [ ! -e "$2" ]; then problem "$1 is missing"
  elif cmp -s "$2" "$4"; then problem "$1 is still the old file"
  elif ! cmp -s "$2" "$3"; then problem "$1 is $(wc -c < "$2") bytes, not the transform's $(wc -c < "$3")"
  fi
}

# The disks: the kernel may still be scanning its bus.
tries=0
while { [ ! -b /dev/sda ] || [ ! -b /dev/sdb ]; } && [ $tries -lt 60 ]; do sleep 1; tries=$((tries + 1)); done
for medium in $MEDIA; do mount_medium $medium; done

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
  for medium in $MEDIA; do
    files=$(files_of $medium) markers=$(markers_of $medium)
    while read -r b prefix launcher; do
      mount --bind "$markers/$b" /usr/bin
      $launcher "${prefix%/}/sbin/resetcheck" > /tmp/out 2>&1
      status=$?
      umount /usr/bin
      expect_output "Started" "Opened /dev/buttons with fd 3" "The Button ID from drive is 2 state is 2" \
        "Reset Button is pressed"
      expect_status 0
      verdict "$b/power_cut/$medium/resetcheck_marker"
    done < /builds
    while read -r b prefix launcher; do
      for case in $CASES; do
        out=$(output_of "$files" "$b" $case)
        $launcher "${prefix%/}/bin/decrypt" "$files/plain" "$out" > /tmp/out 2>&1
        status=$?
        expect_output "input file is $files/plain" "output filename is $out" "End of file"
        expect_status 0
        verdict "$b/power_cut/$medium/decrypt_$case"
      done
    done < /builds
  done
  plan
  echo "power-cut: now"
  # Whatever is not on the disk or the flash by now is lost when the host
  # cuts the power.
  while :; do sleep 60; done
  ;;
*power_cut=check*)
  for medium in $MEDIA; do
    files=$(files_of $medium) markers=$(markers_of $medium)
    while read -r b prefix launcher; do
      for case in $CASES; do
        expect_transform "the output" "$(output_of "$files" "$b" $case)" "$files/expected" \
          "$files/old-content"
        verdict "$b/power_cut/$medium/after_the_cut_decrypt_$case"
      done
      [ -e "$markers/$b/resetbuttonpressed" ] || problem "no marker"
      verdict "$b/power_cut/$medium/after_the_cut_marker"
    done < /builds
  done
  plan
  for medium in $MEDIA; do umount "$(files_of $medium)" "$(markers_of $medium)"; done
  reboot -f
  ;;
esac
echo "Bail out! no power_cut= on the kernel's command line"
reboot -f
