#!/usr/bin/env bash
# decrypt on the device's CPU class as the device feels it: the whole
# system's instructions per byte, user space and kernel alike, on the board
# of the board test (tests/board/board.sh, its kernel and cache) booted with
# qemu-system-arm -icount shift=0, where one guest instruction takes one
# virtual nanosecond. The board times each command from fork to exit with
# CLOCK_MONOTONIC (bench/instructions.c) over 16 MiB and over an empty
# input in tmpfs, three times each (bench/bench-init.sh); here the medians'
# difference over 16 MiB gives instructions per byte, next to BusyBox's dd
# with decrypt's 1024-byte block and cat, the copy floors.
# usage: bench/board-bench.sh [--check] OUT ARM_BUILD...
#   --check: exit 1 when the musl decrypt is above its target
set -euo pipefail
here=$(dirname "$(realpath "$0")")
board=$here/../tests/board
. "$board/board.sh"
# The target, as a ratio to dd bs=1024; it repeats within about 0.01
# across boots.
MUSL_TARGET=1.10
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
[ $# -ge 2 ] || { echo "usage: $0 [--check] OUT ARM_BUILD..." >&2; exit 2; }
out=$(realpath -m "$1"); shift
mkdir -p "$out"

kernel=$("$board/build-kernel.sh")
"$board/make-rootfs.sh" "$kernel" "$out" "$@" > /dev/null
echo "== boot $BOARD_MACHINE ($BOARD_CPU), one instruction a virtual nanosecond"
boot_board "$kernel" "$out/rootfs.cpio" /bench-init "$out/console.log" 1800 \
  -icount shift=0,sleep=off,align=off ||
  { echo "the board did not finish; its last lines:"; tail -n 20 "$out/console.log"; exit 1; }
grep -q '^@@done' "$out/console.log" || { echo "the benchmark did not finish"; exit 1; }

awk -v target="$MUSL_TARGET" -v check="$check" '
  { sub(/\r$/, "") }
  $1 == "@@bench" {
    if ($5 != 0) { print "FAIL " $2 " exited " $5; failed = 1 }
    runs[$2, $3] = runs[$2, $3] " " $4
    if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
  }
  function median(list,   v, k, i, j, t) {
    k = split(list, v, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)]
  }
  END {
    bytes = 16777216
    for (i = 1; i <= n; i++) per_byte[order[i]] = (median(runs[order[i], "full"]) - median(runs[order[i], "empty"])) / bytes
    printf "  %-22s %8s %10s\n", "command", "instr/B", "ratio to dd"
    for (i = 1; i <= n; i++) {
      name = order[i]; ratio = per_byte[name] / per_byte["dd"]
      printf "  %-22s %8.3f %10.3f\n", name, per_byte[name], ratio
      if (name ~ /musl$/ && ratio > target) { print "  FAIL " name ": above " target " times dd"; over = 1 }
    }
    exit failed || (check && over)
  }' "$out/console.log"
