#!/usr/bin/env bash
# decrypt on the device's CPU class as the device feels it: the whole
# system's instructions per byte, user space and kernel alike, on the board
# of the board test (tests/board/board.sh, its kernel and cache) booted with
# qemu-system-arm -icount shift=0, where one guest instruction takes one
# virtual nanosecond. The board times each command from fork to exit with
# CLOCK_MONOTONIC (instructions.c) over 16 MiB and over an empty input in
# tmpfs, three times each (bench-init.sh, reporting in TAP); the medians'
# difference over 16 MiB gives instructions per byte
# (tests/board/check-board.py --bench), next to BusyBox's dd with decrypt's
# 1024-byte block and cat, the copy floors.
#
# The benchmark's files go into the board's image: --files DIR writes them
# into DIR for the board test to put in its image
# (tests/board/run-board-test.sh --with DIR), and --image ROOTFS boots that
# image, so that one image serves both. Without --image this makes its own
# image, in OUT, from the builds given.
# usage: bench/board-bench.sh --files DIR
#        bench/board-bench.sh [--check] --image ROOTFS OUT
#        bench/board-bench.sh [--check] OUT ARM_BUILD...
#   --check: exit 1 when the musl decrypt is above its target
set -euo pipefail
here=$(dirname "$(realpath "$0")")
board=$here/../tests/board
. "$board/board.sh"
# The target, as a ratio to dd bs=1024; it repeats within about 0.01
# across boots.
MUSL_TARGET=1.10
usage() {
  echo "usage: $0 --files DIR | [--check] --image ROOTFS OUT | [--check] OUT ARM_BUILD..." >&2
  exit 2
}

# files DIR: the benchmark's init and timing helper, laid out as in the image.
files() {
  mkdir -p "$1/bin"
  install -m 755 "$here/bench-init.sh" "$1/bench-init"
  board_helper "$1/bin/instructions" "$here/instructions.c"
}

if [ "${1:-}" = --files ]; then
  [ $# -eq 2 ] || usage
  files "$2"
  exit 0
fi
check=()
if [ "${1:-}" = --check ]; then check=(--check); shift; fi
image=
if [ "${1:-}" = --image ]; then
  [ $# -eq 3 ] || usage
  image=$(realpath "$2"); shift 2
fi
[ $# -ge 1 ] || usage
out=$(realpath -m "$1"); shift
mkdir -p "$out"

kernel=$("$board/build-kernel.sh")
if [ -z "$image" ]; then
  [ $# -ge 1 ] || usage
  rm -rf "$out/bench-files"
  files "$out/bench-files"
  "$board/make-rootfs.sh" --with "$out/bench-files" "$kernel" "$out" "$@" > /dev/null
  image=$out/rootfs.cpio
fi
echo "== boot $BOARD_MACHINE ($BOARD_CPU), one instruction a virtual nanosecond"
boot_board "$kernel" "$image" /bench-init "$out/bench-console.log" 1800 \
  -icount shift=0,sleep=off,align=off ||
  { echo "the board did not finish; its last lines:"; tail -n 20 "$out/bench-console.log"; exit 1; }
python3 "$board/check-board.py" --bench "$out/bench-console.log" "$MUSL_TARGET" "${check[@]}"
