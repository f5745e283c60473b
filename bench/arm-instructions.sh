#!/usr/bin/env bash
# decrypt's work per byte on the device's CPU, as a count that repeats
# exactly: user-space instructions executed on an emulated ARMv5TE core
# (qemu-arm -cpu arm926), one translation block per instruction and each
# block's execution logged, for a 256 KiB input minus an empty input,
# divided by 262144. Start-up, the dynamic loader and the key file are in
# both runs and so drop out; the kernel's side of read and write is not
# user space and is not counted (bench/board-bench.sh counts it).
# usage: bench/arm-instructions.sh [--check] ARM_BUILD_DIR...
#   --check: exit 1 when a build is above its C library's target
set -euo pipefail
. "$(dirname "$0")/../tests/build-facts.sh"
# The targets, ARM instructions per byte, each halfway between the step as
# it is and the step cut to one half (.rept 1), so that the count fails
# that fault on every build (measured at this commit, as is / half step:
# glibc 0.440 / 0.471, musl 0.537 / 0.568, uClibc-ng 0.426 / 0.457; the
# count moves by up to 0.006 with the scratch directory's name). The C
# library's read and write cost less in glibc and uClibc-ng than in musl.
declare -A TARGET=([gnu]=0.456 [musl]=0.553 [uclibc]=0.442)
# (qemu-arm, or qemu-armeb for a big-endian build: build-facts.sh says.)
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--check] ARM_BUILD_DIR..." >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'B3nchK3y' > "$scratch/key"
chmod 600 "$scratch/key"
export DECRYPT_KEY_FILE=$scratch/key
: > "$scratch/empty"
head -c 262144 /dev/urandom > "$scratch/input"

# Debian 12's qemu 7.2 spells the one-instruction blocks -singlestep; later
# ones -one-insn-per-tb.
if qemu-arm -h | grep -q -- '-one-insn-per-tb'; then one=-one-insn-per-tb; else one=-singlestep; fi

# instructions INPUT: the count of executed instructions.
instructions() {
  timeout 600 "$EMULATOR" -cpu arm926 -L "$RUNTIME_ROOT" "$one" -d nochain,exec -D /dev/stderr \
    "$DECRYPT" "$1" "$scratch/out" 2>&1 > /dev/null | grep -c '^Trace'
}

over=0
for dir in "$@"; do
  build_facts "$dir"
  [ -x "$DECRYPT" ] || { echo "no decrypt in $BUILD: build it first" >&2; exit 1; }
  target=${TARGET[$LIBC]}
  empty=$(instructions "$scratch/empty")
  full=$(instructions "$scratch/input")
  per_byte=$(awk -v f="$full" -v e="$empty" 'BEGIN { printf "%.3f", (f - e) / 262144 }')
  printf '  %-14s %s ARM instructions per byte (%d - %d over 256 KiB; target <= %s)\n' \
    "$(basename "$BUILD")" "$per_byte" "$full" "$empty" "$target"
  if awk -v p="$per_byte" -v t="$target" 'BEGIN { exit !(p > t) }'; then
    echo "  FAIL $(basename "$BUILD"): above $target"
    over=1
  fi
done
[ "$check" -eq 1 ] && [ "$over" -eq 1 ] && exit 1
exit 0
