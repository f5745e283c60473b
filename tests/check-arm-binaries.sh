#!/usr/bin/env bash
# Checks what the ARM binaries of one build are: 32-bit ARM ELF, EABI
# version 5 (what every current tool chain writes), ARMv5TE code only; resetcheck static with no interpreter and no
# needed library; decrypt dynamic against the C library alone, with neither
# libstdc++ nor libgcc_s. For the musl build, also the flash budget.
# usage: tests/check-arm-binaries.sh BUILD_DIR gnu|musl
set -euo pipefail
build=$1 libc=$2
readelf=${READELF:-arm-linux-gnueabi-readelf}
strip=${STRIP:-arm-linux-gnueabi-strip}
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

check_common() {
  local bin=$1 header attrs
  header=$("$readelf" -h "$bin")
  attrs=$("$readelf" -A "$bin")
  grep -q 'Class:.*ELF32' <<< "$header" || fail "$bin: not ELF32"
  grep -q 'Machine:.*ARM' <<< "$header" || fail "$bin: not ARM"
  # The device is described as EABI version 4. An EABI kernel's ELF loader
  # (arch/arm/kernel/elf.c, elf_check_arch) looks at the version field only
  # to tell EABI (any non-zero version) from the old ABI (zero); it never
  # compares the number. A C library's dynamic loader does not check the
  # executable's flags at all (the kernel has mapped it); it checks only the
  # libraries it loads, which are the device's own. What must hold is that
  # the binaries are EABI, and version 5 is what this tool chain makes; the
  # board test runs a copy rewritten to version 4 as well.
  grep -q 'Flags:.*Version5 EABI' <<< "$header" || fail "$bin: not EABI version 5"
  grep -q 'Tag_CPU_arch: v5TE$' <<< "$attrs" || fail "$bin: CPU architecture is not v5TE"
}

rc=$build/resetcheck/resetcheck
dc=$build/decrypt/decrypt
for bin in "$rc" "$dc"; do check_common "$bin"; done

dyn=$("$readelf" -l -d "$rc")
grep -q 'INTERP' <<< "$dyn" && fail "$rc: has a program interpreter"
grep -q 'NEEDED' <<< "$dyn" && fail "$rc: needs a shared library"

dyn=$("$readelf" -l -d "$dc")
grep -q 'Requesting program interpreter' <<< "$dyn" || fail "$dc: no program interpreter"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<< "$dyn" | sort | tr '\n' ' ')
case $libc in
  gnu) [ "$needed" = "libc.so.6 " ] || fail "$dc: needs [$needed], expected only libc.so.6" ;;
  musl) [ "$needed" = "libc.so " ] || fail "$dc: needs [$needed], expected only libc.so" ;;
esac

echo "stripped sizes ($build):"
for bin in "$rc" "$dc"; do
  "$strip" -o "$bin.stripped" "$bin"
  printf '  %-12s %6d bytes\n' "$(basename "$bin")" "$(stat -c %s "$bin.stripped")"
done
if [ "$libc" = musl ]; then
  [ "$(stat -c %s "$rc.stripped")" -le $((40 * 1024)) ] || fail "$rc: over 40 KiB stripped"
  [ "$(stat -c %s "$dc.stripped")" -le $((6 * 1024)) ] || fail "$dc: over 6 KiB stripped"
fi

[ "$failures" -eq 0 ] && echo "ARM binaries of $build: all checks hold"
exit $((failures > 0))
