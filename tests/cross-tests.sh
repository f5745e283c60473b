#!/usr/bin/env bash
# Runs the test tables of the host build against one ARM build, on an
# emulated ARMv5 CPU (qemu-arm -cpu arm926, an ARMv5TEJ core), recording
# every system call the programs make; for the musl build, fails on any that
# Linux 2.6.14 lacks.
# usage: tests/cross-tests.sh HOST_BUILD ARM_BUILD gnu|musl
set -euo pipefail
host=$(realpath "$1") arm=$(realpath "$2") libc=$3
here=$(dirname "$(realpath "$0")")

# The resetcheck tests replace /usr/bin inside their namespace, so the
# emulator must live elsewhere.
qemu=$arm/qemu-arm
cp "$(command -v qemu-arm)" "$qemu"
case $libc in
  gnu) sysroot=/usr/arm-linux-gnueabi ;;
  musl) sysroot=/ ;;  # /lib/ld-musl-arm.so.1 from musl:armel
esac
logs=$arm/strace
rm -rf "$logs"; mkdir -p "$logs"
emulator="$qemu -cpu arm926 -L $sysroot -d strace -D $logs/%d.log"

echo "== decrypt ($libc) on qemu-arm"
DECRYPT_BINARY=$arm/decrypt/decrypt TEST_EMULATOR=$emulator "$host/tests/decrypt_test" --gtest_brief=1
echo "== resetcheck ($libc) on qemu-arm"
RESETCHECK_BINARY=$arm/resetcheck/resetcheck TEST_EMULATOR=$emulator \
  TEST_READELF=arm-linux-gnueabi-readelf "$host/tests/resetcheck_test" --gtest_brief=1

echo "== system calls made ($libc), against Linux 2.6.14"
if [ "$libc" = musl ]; then
  "$here/check-syscalls.sh" "$logs"/*.log
else
  # glibc needs Linux 3.2 and opens files with openat: shown, not enforced.
  "$here/check-syscalls.sh" --report "$logs"/*.log
  echo "(the glibc build needs Linux 3.2 or later)"
fi
