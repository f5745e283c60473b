#!/usr/bin/env bash
# The full-system test on the device's CPU class (tests/board/board.sh): the
# board boots a kernel built here (build-kernel.sh) with a root file system
# made from each ARM build's installed bundle (make-rootfs.sh), runs every
# scenario and judges it (init.sh); this collects the verdicts
# (check-board.py). A board that hangs is stopped after 40 minutes and its
# console's last lines are shown.
# With --with DIR, DIR's files go into the image too (bench/board-bench.sh
# --files makes the benchmark's), so that the benchmark boots this same
# image: OUT/rootfs.cpio.
# usage: tests/board/run-board-test.sh [--with DIR] OUT ARM_BUILD...
set -euo pipefail
here=$(dirname "$(realpath "$0")")
with=()
if [ "${1:-}" = --with ]; then with=(--with "$2"); shift 2; fi
[ $# -ge 2 ] || { echo "usage: tests/board/run-board-test.sh [--with DIR] OUT ARM_BUILD..." >&2; exit 2; }
. "$here/board.sh"
out=$(realpath -m "$1"); shift
mkdir -p "$out"

kernel=$("$here/build-kernel.sh")
echo "== root file system"
"$here/make-rootfs.sh" "${with[@]}" "$kernel" "$out" "$@"
mapfile -t names < <(cut -d' ' -f1 "$out/builds")

echo "== boot $BOARD_MACHINE ($BOARD_CPU), software emulation"
start=$SECONDS
status=0
boot_board "$kernel" "$out/rootfs.cpio" /init "$out/console.log" 2400 || status=$?
echo "   board ran for $((SECONDS - start))s; console in $out/console.log"
if [ "$status" -ne 0 ]; then
  echo "the board did not finish (qemu status $status); its last lines:"
  tail -n 20 "$out/console.log"
fi

verdicts=0
python3 "$here/check-board.py" --check "$out/console.log" "${names[@]}" || verdicts=1

# The power cut: an ext4 disk made here holds the input, an older and
# longer file at one output's name per build, a directory for another and
# a /usr/bin for the marker. The board runs the programs on it and the
# emulator is killed the moment it says so; the board then boots again
# from the same disk and reads what is there (power-cut.sh).
echo "== power cut: the programs on an ext4 disk, the board killed after them"
disk=$out/disk
rm -rf "$disk" "$disk.img"; mkdir -p "$disk/given" "$disk/marker"
cp "$out/rootfs/data/plain" "$out/rootfs/data/expected" "$disk/"
head -c 150000 /dev/zero | tr '\0' o > "$disk/old-content"
for name in "${names[@]}"; do
  mkdir "$disk/given/$name" "$disk/marker/$name"
  cp "$disk/old-content" "$disk/$name-replaced"
done
mkfs.ext4 -q -F -E root_owner=0:0 -d "$disk" "$disk.img" 24M
drive=(-drive "if=scsi,file=$disk.img,format=raw")
start=$SECONDS
BOARD_APPEND=power_cut=run cut_power_at "power-cut: now" "$kernel" "$out/rootfs.cpio" /power-cut \
  "$out/power-cut-console.log" 600 "${drive[@]}" ||
  { echo "the board did not reach the power cut; its last lines:"; tail -n 20 "$out/power-cut-console.log"; verdicts=1; }
BOARD_APPEND=power_cut=check boot_board "$kernel" "$out/rootfs.cpio" /power-cut \
  "$out/after-the-cut-console.log" 600 "${drive[@]}" ||
  { echo "the board did not finish after the cut; its last lines:"; tail -n 20 "$out/after-the-cut-console.log"; verdicts=1; }
echo "   two boots with the disk took $((SECONDS - start))s"
python3 "$here/check-board.py" --check "$out/power-cut-console.log" "${names[@]}" || verdicts=1
python3 "$here/check-board.py" --check "$out/after-the-cut-console.log" "${names[@]}" || verdicts=1
exit "$verdicts"
