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

python3 "$here/check-board.py" --check "$out/console.log" "${names[@]}"
