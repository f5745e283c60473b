#!/usr/bin/env bash
# Runs the test tables of the host build against one ARM build, on an
# emulated ARMv5 CPU (qemu-arm -cpu arm926, an ARMv5TEJ core, or qemu-armeb
# for a big-endian build, as its ELF header says), and the
# build's own transform check; records every system call the programs make
# and, for a build whose C library allows Linux 2.6.14, fails on any call
# that Linux 2.6.14 lacks.
# usage: tests/target/cross-tests.sh HOST_BUILD ARM_BUILD
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/facts.sh"
[ $# -eq 2 ] || { echo "usage: tests/target/cross-tests.sh HOST_BUILD ARM_BUILD" >&2; exit 2; }
host_build "$1"
host=$(realpath "$1")
build_facts "$2"
name=$(basename "$BUILD")

# The resetcheck tests replace /usr/bin inside their namespace, so the
# emulator must live elsewhere.
qemu=$BUILD/$EMULATOR
cp "$(command -v "$EMULATOR")" "$qemu"
logs=$BUILD/strace
rm -rf "$logs"; mkdir -p "$logs"
emulator="$qemu -cpu arm926 -L $RUNTIME_ROOT -d strace -D $logs/%d.log"

echo "== the transform's block function ($name) on $EMULATOR"
# A step that never ends (an stm without write-back) must fail, not hang CI.
timeout 300 $emulator "$BUILD/decrypt/transform_check"
echo "== resetcheck's reading of the driver's report ($name) on $EMULATOR"
timeout 60 $emulator "$BUILD/resetcheck/report_check"
echo "== decrypt ($name) on $EMULATOR"
DECRYPT_BINARY=$DECRYPT TEST_EMULATOR=$emulator "$host/tests/decrypt_test" --gtest_brief=1
if [ -n "$DEVICE_LIBC_ROOT" ]; then
  # The programs alone, as onto a device that has its C library, on a root
  # that holds only that library: the stand-in for a device's own.
  echo "== decrypt ($name), installed alone on a device's own C library ($DEVICE_LIBC_ROOT)"
  [ -x "$DEVICE_LIBC_ROOT$LOADER" ] || {
    echo "Bail out! no $DEVICE_LIBC_ROOT$LOADER: scripts/build-uclibc-ng.sh --as-devices-have-it (run by scripts/setup-debian.sh --tests) makes it"
    exit 1; }
  device_root=$BUILD/device-root
  rm -rf "$device_root"; mkdir -p "$device_root"
  cp -a "$DEVICE_LIBC_ROOT/lib" "$device_root/"
  cmake --install "$BUILD" --prefix "$device_root" --strip --component programs > /dev/null
  DECRYPT_BINARY=$device_root/bin/decrypt TEST_EMULATOR="$qemu -cpu arm926 -L $device_root" \
    "$host/tests/decrypt_test" --gtest_brief=1
fi
echo "== resetcheck ($name) on $EMULATOR"
RESETCHECK_BINARY=$RESETCHECK TEST_EMULATOR=$emulator TEST_READELF=$READELF \
  "$host/tests/resetcheck_test" --gtest_brief=1

echo "== system calls made ($name), against Linux 2.6.14"
if [ -n "$RUNS_ON_2_6_14" ]; then
  "$here/check-syscalls.sh" "$logs"/*.log
else
  # Shown, not enforced: the C library itself needs a later kernel.
  "$here/check-syscalls.sh" --report "$logs"/*.log
  echo "(the $LIBC build needs Linux $MIN_KERNEL or later, as its ABI note says)"
fi
