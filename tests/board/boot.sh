#!/usr/bin/env bash
# Boots the board (board.sh) on the image make-image.sh made in OUT, for one
# of the board tests, and collects the board's TAP report with prove, which
# fails on a "not ok", on a missing plan (a board that stopped part-way) and
# on a count that is not the plan's:
#   scenarios  every scenario against every build (init.sh), one board a
#              build, all at once; each build named in OUT/builds must
#              have passed at least one
#   power-cut  the programs on ext4 disks and on the board's flash (JFFS2,
#              UBIFS), the emulator killed the moment the board says they
#              are done, and a second boot that reads them back
#              (power-cut.sh)
#   bench      the whole system's instructions per byte, one instruction a
#              virtual nanosecond (bench-init.sh, bench-figures.py); with
#              --check, fails when a musl decrypt is above MUSL_TARGET
#              times dd
# A board that hangs is stopped and its console's last lines are shown.
# usage: tests/board/boot.sh scenarios|power-cut|bench [--check] OUT
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/board.sh"
usage() { echo "usage: tests/board/boot.sh scenarios|power-cut|bench [--check] OUT" >&2; exit 2; }
[ $# -ge 2 ] || usage
mode=$1; shift
check=()
if [ "$mode" = bench ] && [ "$1" = --check ]; then check=(--check); shift; fi
[ $# -eq 1 ] || usage
out=$(realpath "$1")
# No image: make-image.sh skipped it (no device builds), and said why.
[ -f "$out/kernel" ] || { echo "1..0 # SKIP no board image in $out: tests/board/make-image.sh makes it"; exit 77; }
kernel=$(cat "$out/kernel")
image=$out/rootfs.cpio
mapfile -t names < <(cut -d' ' -f1 "$out/builds")
# The benchmark's target, as a ratio to dd bs=1024; it repeats within about
# 0.01 across boots.
MUSL_TARGET=1.10

# collect LOG: the board's TAP report in LOG, through prove (the serial
# console ends its lines with a carriage return, which goes first).
collect() { prove -v --exec 'sed s/\r$//' "$1"; }

# boot INIT LOG SECONDS [QEMU_OPTION...]: boots, and shows why when the
# board did not finish.
boot() {
  local log=$2 start=$SECONDS status=0
  boot_board "$kernel" "$image" "$1" "$log" "$3" "${@:4}" || status=$?
  echo "   the board ran for $((SECONDS - start))s; console in $log"
  if [ "$status" -ne 0 ]; then
    echo "the board did not finish (qemu status $status); its last lines:"
    tail -n 20 "$log"
  fi
  return "$status"
}

verdicts=0
case $mode in
scenarios)
  # One board a build, all at once (init.sh's part=K/N), so that the
  # boards keep every core busy, however many there are.
  # Their disk (/dev/sda): 3 MiB of random bytes under a DOS partition table
  # of two 1 MiB partitions, from sector 2048 and 4096. Each board writes
  # into a copy of its own (snapshot).
  parts=${#names[@]} pids=()
  disk=$out/partitioned.img
  head -c $((3 * 1024 * 1024)) /dev/urandom > "$disk"
  python3 - "$disk" <<'TABLE'
import struct, sys
entries = b"".join(struct.pack("<B3xB3xII", 0, 0x83, start, 2048) for start in (2048, 4096))
with open(sys.argv[1], "r+b") as disk:
    disk.seek(446)
    disk.write(entries + bytes(32) + b"\x55\xaa")
TABLE
  echo "== boot $BOARD_MACHINE ($BOARD_CPU), software emulation, $parts boards"
  for part in $(seq "$parts"); do
    BOARD_APPEND="part=$part/$parts" boot /init "$out/console-$part.log" 2400 \
      -drive "if=scsi,index=0,file=$disk,format=raw,snapshot=on" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || verdicts=1; done
  : > "$out/console.tap"
  for part in $(seq "$parts"); do
    collect "$out/console-$part.log" || verdicts=1
    tr -d '\r' < "$out/console-$part.log" >> "$out/console.tap"
  done
  for name in "${names[@]}"; do
    grep -q "^ok [0-9]* - $name/" "$out/console.tap" || { echo "FAIL $name: no scenario passed"; verdicts=1; }
  done
  ;;
power-cut)
  # The programs' files on the device's kinds of storage, each program on a
  # file system of its own, so that no sync of one can commit the other's:
  # two ext4 disks, and on the board's NOR flash JFFS2 and UBIFS, two
  # partitions each. decrypt's holds the input, an older and longer file at
  # one output's name per build and a directory for another; resetcheck's a
  # /usr/bin per build for the marker.
  echo "== power cut: the programs on ext4 disks and on flash (JFFS2, UBIFS), the board killed after them"
  disk=$out/disk markers=$out/markers flash=$out/flash
  rm -rf "$disk" "$disk.img" "$markers" "$markers.img" "$flash"; mkdir -p "$disk/given" "$markers" "$flash"
  cp "$out/rootfs/data/plain" "$out/rootfs/data/expected" "$disk/"
  head -c 150000 /dev/zero | tr '\0' o > "$disk/old-content"
  for name in "${names[@]}"; do
    mkdir "$disk/given/$name" "$markers/$name"
    cp "$disk/old-content" "$disk/$name-replaced"
  done
  # Debian keeps mkfs.ext4 and mtd-utils in /usr/sbin, not on a user's PATH.
  PATH=$PATH:/usr/sbin:/sbin
  for d in "$disk" "$markers"; do
    mkfs.ext4 -q -F -E root_owner=0:0 -d "$d" "$d.img" 24M
  done
  # The flash: QEMU's versatilepb has 64 MiB in 256 KiB erase blocks, which
  # the partitions on the command line split in four of 16 MiB; each image
  # is padded with erased bytes (0xff) to its partition. UBI on NOR writes
  # single bytes (-m 1); a logical erase block is the physical one less its
  # two 64-byte headers.
  erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }
  partition() { cat "$1"; erased $((16 * 1024 * 1024 - $(stat -c %s "$1"))); }
  for d in "$disk" "$markers"; do
    part=$flash/$(basename "$d")
    mkfs.jffs2 -q -r "$d" -e 0x40000 -o "$part.jffs2"
    mkfs.ubifs -r "$d" -m 1 -e 262016 -c 60 -o "$part.ubifs"
    printf '[data]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=data\nvol_flags=autoresize\n' \
      "$part.ubifs" > "$part.ini"
    ubinize -o "$part.ubi" -p 0x40000 -m 1 "$part.ini" 2> /dev/null
  done
  for part in disk.jffs2 markers.jffs2 disk.ubi markers.ubi; do partition "$flash/$part"; done > "$flash.img"
  # The first disk is the board's /dev/sda, the second its /dev/sdb.
  drive=(-drive "if=scsi,index=0,file=$disk.img,format=raw"
    -drive "if=scsi,index=1,file=$markers.img,format=raw"
    -drive "if=pflash,file=$flash.img,format=raw")
  flash_parts="mtdparts=34000000.flash:16M(jffs2-disk),16M(jffs2-markers),16M(ubi-disk),16M(ubi-markers) ubi.mtd=ubi-disk ubi.mtd=ubi-markers"
  start=$SECONDS
  BOARD_APPEND="power_cut=run $flash_parts" cut_power_at "power-cut: now" "$kernel" "$image" \
    /power-cut "$out/power-cut-console.log" 600 "${drive[@]}" ||
    { echo "the board did not reach the power cut; its last lines:"
      tail -n 20 "$out/power-cut-console.log"; verdicts=1; }
  BOARD_APPEND="power_cut=check $flash_parts" boot /power-cut "$out/after-the-cut-console.log" 600 \
    "${drive[@]}" || verdicts=1
  echo "   two boots with the disks and the flash took $((SECONDS - start))s"
  collect "$out/power-cut-console.log" || verdicts=1
  collect "$out/after-the-cut-console.log" || verdicts=1
  ;;
bench)
  echo "== boot $BOARD_MACHINE ($BOARD_CPU), one instruction a virtual nanosecond"
  boot /bench-init "$out/bench-console.log" 1800 -icount shift=0,sleep=off,align=off || verdicts=1
  if collect "$out/bench-console.log" > "$out/bench-tap.log"; then
    python3 "$here/bench-figures.py" "$out/bench-console.log" "$MUSL_TARGET" "${check[@]}" ||
      verdicts=1
  else
    cat "$out/bench-tap.log"; verdicts=1
  fi
  ;;
*) usage ;;
esac
exit "$verdicts"
