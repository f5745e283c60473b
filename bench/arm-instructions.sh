#!/usr/bin/env bash
# decrypt's work per byte on the device's CPU, as a count that repeats
# exactly: user-space instructions executed on an emulated ARMv5TE core
# (qemu-arm -cpu arm926), one translation block per instruction and each
# block's execution logged, for a 256 KiB input minus an empty input,
# divided by 262144. Start-up, the dynamic loader and the key file are in
# both runs and so drop out; the kernel's side of read and write is not
# user space and is not counted.
# usage: bench/arm-instructions.sh [--check] ARM_BUILD_DIR...
#   --check: exit 1 when a build is above the target
set -euo pipefail
TARGET=1.1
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

# instructions BINARY SYSROOT INPUT: the count of executed instructions.
instructions() {
  qemu-arm -cpu arm926 -L "$2" "$one" -d nochain,exec -D /dev/stderr \
    "$1" "$3" "$scratch/out" 2>&1 > /dev/null | grep -c '^Trace'
}

over=0
for build in "$@"; do
  decrypt=$build/decrypt/decrypt
  [ -x "$decrypt" ] || { echo "no decrypt in $build: build it first" >&2; exit 1; }
  # The loader the binary names tells which C library's sysroot it needs.
  case $(arm-linux-gnueabi-readelf -l "$decrypt") in
    *ld-musl-arm.so.1*) sysroot=/ ;;  # Debian's musl:armel puts it in /lib
    *) sysroot=${ARM_SYSROOT:-/usr/arm-linux-gnueabi} ;;
  esac
  empty=$(instructions "$decrypt" "$sysroot" "$scratch/empty")
  full=$(instructions "$decrypt" "$sysroot" "$scratch/input")
  per_byte=$(awk -v f="$full" -v e="$empty" 'BEGIN { printf "%.3f", (f - e) / 262144 }')
  printf '  %-14s %s ARM instructions per byte (%d - %d over 256 KiB; target <= %s)\n' \
    "$(basename "$build")" "$per_byte" "$full" "$empty" "$TARGET"
  awk -v p="$per_byte" -v t="$TARGET" 'BEGIN { exit !(p > t) }' && over=1
done
[ "$check" -eq 1 ] && [ "$over" -eq 1 ] && { echo "FAIL: above $TARGET ARM instructions per byte"; exit 1; }
exit 0
